/*
 * Registers a font file with Qt's font database and appends its family to the substitutes of the
 * application's default family, so glyphs the default face lacks fall back to it. addSystemFont
 * stops at the first path that opens, is non-empty, registers and names a family. loadFonts runs
 * it under std::call_once and keeps the result in a function-local static.
 */
#include "ui/fonts.hpp"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>
#include <mutex>

namespace tavro::ui {

QString addSystemFont(std::span<const std::string_view> paths) {
    for (std::string_view path : paths) {
        QFile file(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = file.readAll();
        if (bytes.isEmpty()) continue;
        const int id = QFontDatabase::addApplicationFontFromData(bytes);
        if (id < 0) continue;  // read, but not a font
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) continue;
        const QString family = families.front();
        // A fallback for glyphs the default face lacks, after it.
        const QString base = QGuiApplication::font().family();
        QStringList subs = QFont::substitutes(base);
        // The contains check keeps repeated calls from adding the family twice, and appending
        // keeps existing substitutes ahead of it.
        if (!subs.contains(family)) {
            subs.append(family);
            QFont::insertSubstitutions(base, subs);
        }
        return family;
    }
    return {};
}

QString loadFonts(std::span<const std::string_view> paths) {
    static std::once_flag once;
    static QString family;
    std::call_once(once, [&] { family = addSystemFont(paths); });
    return family;
}

}  // namespace tavro::ui
