// Draws the program icon, the main window's header icon scaled to 512 by 512 pixels, and writes
// it as a PNG: make_windowicon <output.png>. Run by hand when the icon's drawing changes; the
// PNG it wrote is kept in the repository and compiled into the program.

#include <QImage>
#include <QPainter>
#include <cstdio>

#include "ui/draw.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    constexpr int iconPx = 512;
    constexpr double iconDp = 56;
    QImage image(iconPx, iconPx, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        const tavro::ui::Gtx gtx{painter, iconPx / iconDp, {}, {iconPx, iconPx}};
        const QSize drawn = tavro::ui::drawHeaderIcon(gtx);
        if (drawn != QSize(iconPx, iconPx)) {
            std::fprintf(stderr, "header icon came out %dx%d\n", drawn.width(), drawn.height());
            return 1;
        }
    }
    // Straight RGBA is what PNG stores; converting first keeps the file independent of how the
    // encoder treats premultiplied input.
    if (!image.convertToFormat(QImage::Format_RGBA8888)
             .save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
