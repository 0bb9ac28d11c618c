#pragma once
// Images built into the program.

#include <QByteArray>

namespace tavro::ui {

// The program icon as PNG bytes: 512 by 512, RGBA, transparent around the shield. The windows use
// it as their icon; the tray scales it down.
QByteArray windowIconPng();

}  // namespace tavro::ui
