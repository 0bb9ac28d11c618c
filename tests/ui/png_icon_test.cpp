/*
 * Checks PNGIcon against a reference box average. Random straight-alpha sources are encoded as PNG
 * and passed through PNGIcon with a target edge length. The result is decoded, converted to
 * premultiplied 8-bit and compared pixel by pixel with expectedAt. Further tests cover sources
 * smaller than the target, 16-bit precision, and inputs that must come back byte for byte.
 */
#include "ui/png_icon.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tavro::ui {
namespace {

using Rgba = std::array<int, 4>;

// A source image kept as its straight (not premultiplied) 8-bit components.
struct Source {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;  // row by row
    // No bounds check; callers keep x below width and y below height.
    const Rgba& at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Colours and alphas spread over the whole range, fully transparent and opaque pixels included.
Source randomSource(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> component(0, 255);
    Source s{width, height, {}};
    for (int i = 0; i < width * height; ++i) {
        int a = component(rng);
        // The i % 5 test runs second and wins, so i = 0 and every multiple of 35 come out opaque,
        // and the first transparent pixel is i = 7.
        if (i % 7 == 0) a = 0;
        if (i % 5 == 0) a = 255;
        // A braced initializer list evaluates its elements left to right, so a given seed always
        // yields the same colours.
        s.pixels.push_back({component(rng), component(rng), component(rng), a});
    }
    return s;
}

QByteArray encode(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // EXPECT rather than ASSERT because the function returns a value; on failure it still returns
    // whatever bytes were written.
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

QByteArray toPng(const Source& s) {
    // Format_RGBA8888 stores bytes as R, G, B, A in memory on every platform, so component c goes
    // to byte 4 * x + c.
    QImage image(s.width, s.height, QImage::Format_RGBA8888);
    for (int y = 0; y < s.height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < s.width; ++x) {
            for (int c = 0; c < 4; ++c) line[4 * x + c] = static_cast<uchar>(s.at(x, y)[c]);
        }
    }
    return encode(image);
}

// The premultiplied 8-bit components of a decoded result.
Rgba premultipliedAt(const QImage& premultiplied, int x, int y) {
    // Assumes the image is in Format_RGBA8888_Premultiplied, as decodePremultiplied produces.
    const uchar* p = premultiplied.constScanLine(y) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

// The box average written out from its definition: each source component widened to 16 bits
// (times 257) and premultiplied at 16 bits, summed over the box, divided by the pixel count, and
// shifted back to 8 bits.
Rgba expectedAt(const Source& s, int size, int x, int y) {
    // Box edges use floor division. With width 100 and size 64, x = 0 covers [0, 1) and x = 1
    // covers [1, 3). With height 37, y = 0 covers [0, 0), which is empty.
    const int x0 = s.width * x / size, x1 = s.width * (x + 1) / size;
    const int y0 = s.height * y / size, y1 = s.height * (y + 1) / size;
    std::array<std::uint64_t, 4> sum{};
    std::uint64_t n = 0;
    for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
            const Rgba& p = s.at(sx, sy);
            const std::uint64_t a16 = 257u * static_cast<unsigned>(p[3]);
            // a16 is 64-bit, so the product of two 16-bit values cannot overflow. The division
            // truncates; for example c = 255 and a = 128 give 65535 * 32896 / 65535 = 32896.
            for (int c = 0; c < 3; ++c) sum[c] += 257u * static_cast<unsigned>(p[c]) * a16 / 65535u;
            sum[3] += a16;
            ++n;
        }
    }
    // An empty box is expected to come out fully transparent.
    if (n == 0) return {0, 0, 0, 0};
    // The mean is truncated first and then shifted, so anything from 25344 up to 25599 maps to 99.
    return {static_cast<int>(sum[0] / n >> 8), static_cast<int>(sum[1] / n >> 8),
            static_cast<int>(sum[2] / n >> 8), static_cast<int>(sum[3] / n >> 8)};
}

QImage decodePremultiplied(const QByteArray& png) {
    QImage image;
    EXPECT_TRUE(image.loadFromData(png, "PNG"));
    // Converting makes the comparison independent of the pixel format the PNG decodes to.
    return image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

struct ScaleCase {
    const char* name;
    int width;
    int height;
    int size;
};

// Lets gtest print the case name instead of raw struct bytes.
void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.name;
}

class PngIconScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(PngIconScaleTest, EveryPixelIsItsBoxAverage) {
    const ScaleCase& c = GetParam();
    const Source source =
        randomSource(c.width, c.height, static_cast<unsigned>(c.width * 31 + c.height));
    const QImage out = decodePremultiplied(PNGIcon(toPng(source), c.size));
    ASSERT_EQ(out.width(), c.size);
    ASSERT_EQ(out.height(), c.size);
    int wrong = 0;
    for (int y = 0; y < c.size; ++y) {
        for (int x = 0; x < c.size; ++x) {
            const Rgba want = expectedAt(source, c.size, x, y);
            const Rgba got = premultipliedAt(out, x, y);
            // ++wrong runs only on a mismatch, so every bad pixel is counted but just the first
            // five are reported.
            if (got != want && ++wrong <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": got " << got[0] << " " << got[1]
                              << " " << got[2] << " " << got[3] << ", want " << want[0] << " "
                              << want[1] << " " << want[2] << " " << want[3];
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PngIconScaleTest,
    ::testing::Values(ScaleCase{"Icon512To64", 512, 512, 64},      // 8 x 8 boxes
                      ScaleCase{"Uneven100x37To64", 100, 37, 64},  // 1 or 2 wide, some empty
                      ScaleCase{"Small32To64", 32, 32, 64}, ScaleCase{"Strip300x1To4", 300, 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngIconTest, SmallerSourceLeavesEverySecondRowAndColumnTransparent) {
    Source opaque = randomSource(32, 32, 7);
    // With every pixel opaque, premultiplied bytes equal straight ones and can be compared with
    // the source directly.
    for (Rgba& p : opaque.pixels) p[3] = 255;
    const QImage out = decodePremultiplied(PNGIcon(toPng(opaque), 64));
    ASSERT_EQ(out.size(), QSize(64, 64));
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const Rgba got = premultipliedAt(out, x, y);
            if (x % 2 == 0 || y % 2 == 0) {
                ASSERT_EQ(got, (Rgba{0, 0, 0, 0})) << "pixel " << x << "," << y;
            } else {
                // An odd x covers exactly one source column; x = 3 maps to [1, 2).
                ASSERT_EQ(got, opaque.at(x / 2, y / 2)) << "pixel " << x << "," << y;
            }
        }
    }
}

// A 16-bit source is averaged at its own precision, not cut to 8 bits first: each of these reds
// rounds to 8-bit 100 (25 700 at 16 bits), yet their mean, 25 587, shifts down to 99.
TEST(PngIconTest, SixteenBitSourceKeepsItsPrecision) {
    QImage image(2, 2, QImage::Format_RGBA64);
    const std::array<quint16, 4> reds{25580, 25585, 25590, 25595};
    for (int i = 0; i < 4; ++i) {
        image.setPixelColor(i % 2, i / 2,
                            QColor::fromRgba64(reds[static_cast<std::size_t>(i)], 0, 0, 65535));
    }
    // At size 1 the single box covers all four source pixels.
    const QImage out = decodePremultiplied(PNGIcon(encode(image), 1));
    ASSERT_EQ(out.size(), QSize(1, 1));
    EXPECT_EQ(premultipliedAt(out, 0, 0), (Rgba{99, 0, 0, 255}));
}

TEST(PngIconTest, InputThatIsNoPngOrCannotBeScaledComesBackUnchanged) {
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QByteArray png = toPng(randomSource(4, 4, 3));
    const struct {
        const char* name;
        QByteArray input;
        int size;
    } cases[] = {
        {"empty", QByteArray(), 64},
        {"text", QByteArray("not an image at all"), 64},
        {"another image format", encode(picture, "BMP"), 64},
        {"truncated PNG", png.left(png.size() / 2), 64},
        {"size zero", png, 0},
    };
    for (const auto& c : cases) {
        // Each case must return the input bytes unchanged, including a valid PNG asked for size
        // zero.
        EXPECT_EQ(PNGIcon(c.input, c.size), c.input) << c.name;
    }
}

}  // namespace
}  // namespace tavro::ui
