#pragma once
// The tray icon: the program's icon in the desktop's status area, published as a
// StatusNotifierItem with its menu over the session bus, with a tooltip, a left click that opens
// the main window and the menu "Цонх нээх", "Тухай", "Гарах".

#include <QByteArray>

#include <functional>
#include <memory>
#include <string>

namespace tavro::ui {

// Whether a tray host is present: the session bus has an owner of
// org.kde.StatusNotifierWatcher. False without a session bus or when the bus does not answer.
// May be called from any thread.
bool Available();

class TrayHost;
struct TrayShared;

// One per process. Start and Stop run on the GUI thread, while the QApplication exists;
// SetTooltip may be called from any thread.
class Tray {
  public:
    Tray();
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Publishes the icon (PNG bytes) as soon as a tray host is on the session bus, now or later,
    // and takes it away while there is none; returns at once. A left click and "Цонх нээх" call
    // onOpen, "Тухай" onAbout and "Гарах" onQuit, on the GUI thread, one at a time. Only the first
    // call has an effect.
    void Start(const QByteArray& iconPng, std::function<void()> onOpen,
               std::function<void()> onAbout, std::function<void()> onQuit);

    // Whether the icon is shown now: a tray host is registered and the icon is published to it.
    // Any thread.
    bool Shown() const;
    // `changed` runs on the GUI thread each time the icon is shown or taken away (its host left,
    // or the watcher went). Call before Start.
    void OnShownChanged(std::function<void()> changed);

    // Sets the tooltip (UTF-8; "Тоон гарын үсэг" until the first call). A text set before the
    // icon is shown is applied when it is; after Stop the text is only stored.
    void SetTooltip(const std::string& text);

    // Removes the icon from the bus and ends the tray; the menu and click actions end with it.
    // Does nothing when Start was never called, and the second time. Needs no running event
    // loop.
    void Stop();

  private:
    std::shared_ptr<TrayShared> shared_;
    TrayHost* host_ = nullptr;  // lives on the GUI thread from Start until Stop
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace tavro::ui
