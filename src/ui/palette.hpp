#pragma once
// The one fixed palette every window draws with, and the colours of a certificate state.
// Constant for the whole run: the windows have no theme switching.

#include <QColor>

namespace tavro::ui {

inline constexpr QColor primaryColor{0x1E, 0x88, 0xE5};
inline constexpr QColor backgroundColor{0xF5, 0xF7, 0xFA};
inline constexpr QColor backgroundGradient{0xE3, 0xF2, 0xFD};
inline constexpr QColor cardBackground{0xFF, 0xFF, 0xFF};
inline constexpr QColor cardShadow{0x00, 0x00, 0x00, 8};
inline constexpr QColor textPrimary{0x21, 0x21, 0x21};
inline constexpr QColor textSecondary{0x75, 0x75, 0x75};
inline constexpr QColor errorBackground{0xFD, 0xEC, 0xEA};
inline constexpr QColor errorText{0xB7, 0x1C, 0x1C};
inline constexpr QColor warningBackground{0xFF, 0xF3, 0xE0};
inline constexpr QColor warningText{0xE6, 0x51, 0x00};
inline constexpr QColor warningDot{0xFB, 0x8C, 0x00};
inline constexpr QColor infoBackground{0xFF, 0xFF, 0xFF};
inline constexpr QColor cancelBackground{0x75, 0x75, 0x75};
inline constexpr QColor validText{0x2E, 0x7D, 0x32};
inline constexpr QColor deviceGreen{0x4C, 0xAF, 0x50};
inline constexpr QColor emptyTextColor{0x9E, 0x9E, 0x9E};
inline constexpr QColor dividerColor{0xE0, 0xE0, 0xE0};

// The lower band of the main window's background; only that background uses it.
inline constexpr QColor bottomColor{0xE8, 0xF4, 0xFD};

// Text colour of a certificate state (1 valid, 2 expiring, 3 expired); the device list also
// passes a PIN state's severity (2 or 3) through it. Anything else is a state not known.
constexpr QColor statusTextColor(int status) {
    switch (status) {
        case 1:
            return validText;
        case 2:
            return warningText;
        case 3:
            return errorText;
        default:
            return textSecondary;
    }
}

// Dot colour of a certificate state, same states as statusTextColor.
constexpr QColor statusDotColor(int status) {
    switch (status) {
        case 1:
            return deviceGreen;
        case 2:
            return warningDot;
        case 3:
            return errorText;
        default:
            return emptyTextColor;
    }
}

}  // namespace tavro::ui
