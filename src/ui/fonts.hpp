#pragma once
// The one system font the windows add to Qt's own fonts.

#include <QString>
#include <span>
#include <string_view>

namespace tavro::ui {

// The system fonts tried, in order.
inline constexpr std::string_view kSystemFontPaths[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/noto/NotoSans-Regular.ttf",
    "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
    "/Library/Fonts/Arial Unicode.ttf",
    "C:/Windows/Fonts/arial.ttf",
};

// Adds the first file of `paths` that can be read whole and parses as a font to the
// application's fonts and makes its family the fallback after the default face. Returns that
// family, or the empty text when no file qualifies (the default fonts alone then). Qt's font
// database is process-wide, so this runs once per process; later calls return the first result.
QString loadFonts(std::span<const std::string_view> paths = kSystemFontPaths);

// The same, for the given paths, without the once-per-process memory (tests).
QString addSystemFont(std::span<const std::string_view> paths);

}  // namespace tavro::ui
