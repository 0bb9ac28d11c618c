#pragma once
// The Qt desktop of the agent: the QApplication on the main thread, the window manager, the
// device list's display state, the main window and the tray.

#include <QByteArray>
#include <memory>

#include "app/startup.hpp"

namespace tavro::app {

// Makes the QApplication (on the calling thread, which must be the main thread) and the desktop
// over it. Unless QT_QPA_PLATFORM is set, Qt tries Wayland, then X11, then the offscreen
// platform; when it ends up offscreen that way there is no display (HasDisplay is false), and
// every window ends at once with a window error while the service runs on. When the display
// server goes away, the agent ends with EndForLostDisplay.
std::unique_ptr<DesktopRuntime> MakeQtDesktop(ShutdownContext context,
                                              std::function<void()> shutdown, PkService& service);

// The tray icon: the program's icon scaled to 64 x 64.
QByteArray trayIcon();

}  // namespace tavro::app
