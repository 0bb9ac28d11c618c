#pragma once
// What the service needs from the desktop. The Qt desktop implements these; service tests use
// scripted ones. Nothing here depends on a GUI toolkit.

#include <stop_token>
#include <string>

namespace tavro {

// What the PIN window names: the action, the calling system and the device.
struct PinContext {
    std::string Action;
    std::string System;
    std::string Device;
};

// Hand-off record of the PIN typed in the PIN window.
struct Pin {
    std::string PinCode;

    // Overwrites PinCode's bytes with zeros (when it holds any) and empties it.
    void Clear() noexcept;
    ~Pin() { Clear(); }
};

// The open main window as the service sees it: something it can ask to redraw.
class DesktopWindow {
  public:
    virtual ~DesktopWindow() = default;
    // Asks for a new frame; may be called from any thread and returns at once.
    virtual void Invalidate() const = 0;
};

// The window manager as the service sees it (the `App` of the service).
class Desktop {
  public:
    virtual ~Desktop() = default;

    // Opens a PIN window titled "Пин код" (400 x 330 dp) for the context and blocks the calling
    // thread until that window has closed, however it was closed. Returns the typed PIN, or the
    // empty text when the window closed without one. Several calls may wait at once, each with
    // its own window. When `cancel` fires (the request is gone), the window closes without a PIN
    // and the call returns the empty text. The implementation wipes its own copies of the PIN.
    virtual std::string PromptPin(const PinContext& context, std::stop_token cancel) = 0;

    // Opens a new about window; returns at once.
    virtual void ShowAbout() = 0;

    // Sets the tray icon's tooltip; may be called from any thread.
    virtual void SetTooltip(const std::string& text) = 0;
};

}  // namespace tavro
