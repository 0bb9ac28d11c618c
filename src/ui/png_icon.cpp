/*
 * Scales a PNG to a square icon by box filtering. Each target pixel averages the rectangle of
 * source pixels it covers, using 16-bit premultiplied values, and the result is encoded back to
 * PNG. Any failure along the way returns the input bytes unchanged.
 */
#include "ui/png_icon.hpp"

#include <QBuffer>
#include <QImage>
#include <QRgba64>

#include <cstdint>

namespace tavro::ui {

namespace {

// 16-bit premultiplication with truncation, so that an 8-bit source gives exactly c8 * a8 * 257 /
// 255.
std::uint64_t premultiplied(std::uint64_t c, std::uint64_t a) {
    return c * a / 0xffff;
}

}  // namespace

QByteArray PNGIcon(const QByteArray& png, int size) {
    QImage decoded;
    if (!decoded.loadFromData(png, "PNG")) return png;
    // 16 bits per component whatever the file's depth: 8-bit values widen exactly (times 257).
    const QImage src = decoded.convertToFormat(QImage::Format_RGBA64);
    // A size of zero or less also falls back to the original bytes.
    if (src.isNull() || size <= 0) return png;

    QImage out(size, size, QImage::Format_RGBA8888_Premultiplied);
    if (out.isNull()) return png;
    // The image starts fully transparent, which the skipped empty boxes below rely on.
    out.fill(0);

    const std::int64_t w = src.width();
    const std::int64_t h = src.height();
    for (int y = 0; y < size; ++y) {
        // Integer bounds split the source evenly. A 3-pixel-wide source at size 2 gives columns
        // [0,1) and [1,3); a 1-pixel source at size 2 gives [0,0) and [0,1).
        const std::int64_t y0 = h * y / size;
        const std::int64_t y1 = h * (y + 1) / size;
        uchar* line = out.scanLine(y);
        for (int x = 0; x < size; ++x) {
            const std::int64_t x0 = w * x / size;
            const std::int64_t x1 = w * (x + 1) / size;
            const std::uint64_t count = static_cast<std::uint64_t>((y1 - y0) * (x1 - x0));
            // A source smaller than the target leaves some boxes empty: those stay transparent.
            if (count == 0) continue;
            std::uint64_t r = 0, g = 0, b = 0, a = 0;
            for (std::int64_t sy = y0; sy < y1; ++sy) {
                const auto* row =
                    reinterpret_cast<const QRgba64*>(src.constScanLine(static_cast<int>(sy)));
                for (std::int64_t sx = x0; sx < x1; ++sx) {
                    const QRgba64 p = row[sx];
                    r += premultiplied(p.red(), p.alpha());
                    g += premultiplied(p.green(), p.alpha());
                    b += premultiplied(p.blue(), p.alpha());
                    a += p.alpha();
                }
            }
            uchar* px = line + 4 * x;
            // Takes the average of the 16-bit sums, then its top 8 bits: a fully opaque white box
            // gives 65535 >> 8 = 255.
            px[0] = static_cast<uchar>(r / count >> 8);
            px[1] = static_cast<uchar>(g / count >> 8);
            px[2] = static_cast<uchar>(b / count >> 8);
            px[3] = static_cast<uchar>(a / count >> 8);
        }
    }

    QByteArray encoded;
    QBuffer buffer(&encoded);
    if (!buffer.open(QIODevice::WriteOnly) || !out.save(&buffer, "PNG")) return png;
    return encoded;
}

}  // namespace tavro::ui
