// The drawing routines painted into images at several densities. Probes sit on pixels that lie
// wholly inside or wholly outside a shape, so anti-aliased edges never decide a result.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <functional>
#include <string>
#include <vector>

#include "ui/assets.hpp"
#include "ui/draw.hpp"
#include "ui/palette.hpp"

namespace tavro::ui {
namespace {

// Checks the drawing routines by painting each one through a Gtx into a fresh image and comparing
// chosen pixels against palette colours. paint owns the image and the painter and ends painting
// before anyone reads a pixel. expectPixels turns each probe and its pixel into an rgba string
// through describe, so a mismatch prints all four channels. The tests cover dp rounding, the dot,
// chevron, divider, card, header icon and gradient, the status palette, and the embedded window
// icon PNG. transparent is the fill for untouched pixels, so a probe outside a shape expects every
// channel to be zero.
constexpr QColor transparent{0, 0, 0, 0};

// Paints one routine into a fresh image of the given size over the given colour.
QImage paint(QSize imageSize, const std::function<void(QPainter&)>& routine,
             QColor below = transparent) {
    // pixelColor converts back from the premultiplied format, so probes are written as plain
    // colours.
    QImage image(imageSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(below);
    QPainter painter(&image);
    routine(painter);
    // Ending the painter before the return means the returned image is never read while a painter
    // is still active on it.
    painter.end();
    return image;
}

// Comparing strings rather than QColor values makes a failed EXPECT_EQ print the channels of both
// sides.
std::string describe(QColor c) {
    return "rgba(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue()) + "," + std::to_string(c.alpha()) + ")";
}

struct Probe {
    int x;
    int y;
    QColor want;
};

// Every probe at once, so one failure shows all the pixels that are off.
void expectPixels(const QImage& image, const std::vector<Probe>& probes) {
    // EXPECT rather than ASSERT lets the loop go on past a bad pixel, so every wrong probe is
    // reported.
    for (const Probe& p : probes) {
        const QColor got = image.pixelColor(p.x, p.y);
        EXPECT_EQ(describe(got), describe(p.want)) << "pixel (" << p.x << ", " << p.y << ")";
    }
}

TEST(DrawDp, RoundsHalvesAwayFromZeroAndTreatsFactorZeroAsOne) {
    // The 1x1 image only gives Gtx a live painter; Dp computes a number and paints nothing.
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    struct Case {
        double factor;
        double dp;
        int px;
    };
    // Traced: 1.25 × 10 = 12.5 → 13 and 2.5 × 1 → 3, so halves round away from zero; 1.5 → 2 and
    // 1.4 → 1; factor 0 with 10 dp gives 10, as factor 1 would; (512/56) × 56 must come back as
    // exactly 512.
    for (const Case c : {Case{0, 10, 10}, Case{1, 56, 56}, Case{1.25, 10, 13}, Case{2.5, 1, 3},
                         Case{1.5, 1, 2}, Case{1.4, 1, 1}, Case{512.0 / 56, 56, 512}}) {
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((Gtx{painter, c.factor}.Dp(c.dp)), c.px) << c.factor << " px/dp, " << c.dp;
    }
}

TEST(DrawDot, IsTenDpWithHalfTheSizeAsRadius) {
    // At 1.5 px/dp the radius is 7, not 7.5: the top edge keeps one flat pixel at x 7.
    const QImage at15 = paint({20, 20}, [](QPainter& p) {
        EXPECT_EQ(drawDot(Gtx{p, 1.5}, deviceGreen), QSize(15, 15));
    });
    // The four edge midpoints and the centre are painted and the corners are not, which fits a
    // round dot; column 15 and row 15 lie past the 15 px size.
    expectPixels(at15, {{7, 0, deviceGreen},
                        {0, 7, deviceGreen},
                        {14, 7, deviceGreen},
                        {7, 14, deviceGreen},
                        {7, 7, deviceGreen},
                        {0, 0, transparent},
                        {14, 14, transparent},
                        {15, 7, transparent},
                        {7, 15, transparent}});

    const QImage at1 = paint({12, 12}, [](QPainter& p) {
        EXPECT_EQ(drawDot(Gtx{p, 1}, errorText), QSize(10, 10));
    });
    // At 1 px/dp the size is 10, so the dot spans pixels 0 to 9: (9,0) is a corner outside the
    // circle and x 10 or y 10 lie past the size.
    expectPixels(at1, {{5, 5, errorText},
                       {2, 2, errorText},
                       {0, 0, transparent},
                       {9, 0, transparent},
                       {10, 5, transparent},
                       {5, 10, transparent}});
}

TEST(DrawChevron, PointsDownWhenExpandedAndRightOtherwise) {
    // 2 px/dp: s = 20. Down: (0,5) (20,5) (10,17). Right: (5,0) (17,10) (5,20).
    const QImage down = paint({24, 24}, [](QPainter& p) {
        EXPECT_EQ(drawChevron(Gtx{p, 2}, true), QSize(20, 20));
    });
    // For the down triangle, (10,12) lies on its axis between the top edge at y 5 and the tip at y
    // 17. At y 16 the sides are only about 1.7 px apart around x 10, so (6,16) is outside; (10,3)
    // lies above the top edge and (10,18) below the tip.
    expectPixels(down, {{16, 6, textSecondary},
                        {10, 12, textSecondary},
                        {10, 3, transparent},
                        {6, 16, transparent},
                        {10, 18, transparent}});

    const QImage right = paint({24, 24}, [](QPainter& p) {
        EXPECT_EQ(drawChevron(Gtx{p, 2}, false), QSize(20, 20));
    });
    // The right-pointing probes are the down ones with x and y swapped, because the right
    // chevron's vertices are the down chevron's transposed.
    expectPixels(right, {{6, 16, textSecondary},
                         {12, 10, textSecondary},
                         {3, 10, transparent},
                         {16, 6, transparent},
                         {18, 10, transparent}});
}

TEST(DrawDivider, SpansTheMaximumWidthAndNothingWhenItIsZero) {
    const QImage line = paint({34, 4}, [](QPainter& p) {
        // The fourth Gtx field is the maximum size: the divider takes its full width of 30 and is
        // 2 px high here.
        EXPECT_EQ(drawDivider(Gtx{p, 2, {}, {30, 50}}), QSize(30, 2));
    });
    expectPixels(
        line,
        {{0, 0, dividerColor}, {29, 1, dividerColor}, {30, 0, transparent}, {0, 2, transparent}});

    const QImage none = paint({8, 4}, [](QPainter& p) {
        EXPECT_EQ(drawDivider(Gtx{p, 2, {}, {0, 50}}).width(), 0);
    });
    // Comparing with an image painted by an empty routine proves that nothing was drawn anywhere,
    // not just at a few probes.
    EXPECT_EQ(none, paint({8, 4}, [](QPainter&) {}));
}

TEST(DrawCard, KeepsTwelvePixelCornersWhileTheShadowFollowsTheDensity) {
    // 2 px/dp over grey: the card covers 100 x 60, its shadow shows 4 px to the right and below.
    constexpr QColor grey{128, 128, 128};
    bool contentRan = false;
    const QImage image = paint(
        {110, 70},
        [&](QPainter& p) {
            // The content callback gets an inner Gtx with the card's own maximum size, and
            // drawCard returns the content's size, not the card's.
            const QSize got = drawCard(Gtx{p, 2, {}, {100, 60}}, [&](const Gtx& inner) {
                contentRan = true;
                EXPECT_EQ(inner.max, QSize(100, 60));
                // Content is not clipped to the card: a mark beyond its right edge stays.
                inner.painter.fillRect(QRect(106, 30, 2, 2), textPrimary);
                return QSize(30, 20);
            });
            EXPECT_EQ(got, QSize(30, 20));
        },
        grey);
    // Without this check, a callback that never ran would leave the EXPECTs inside it unchecked
    // and the test would pass.
    ASSERT_TRUE(contentRan);

    // Black at alpha 8 over grey 128: 128 * 247 / 255.
    const QColor shadow{124, 124, 124};
    // At 2 px/dp the corner radius stays 12 px, while the shadow shows 4 px past the right and
    // bottom edges: x 100 to 103 and y 60 to 63 are shaded, and x 104 and y 64 are grey again.
    expectPixels(image, {// card body and corner rounding of 12 px (24 px would leave (4,4) grey)
                         {50, 30, cardBackground},
                         {4, 4, cardBackground},
                         {95, 55, cardBackground},
                         {0, 0, grey},
                         {99, 0, grey},
                         {0, 59, grey},
                         // shadow strips, 4 px wide
                         {100, 30, shadow},
                         {103, 30, shadow},
                         {104, 30, grey},
                         {50, 60, shadow},
                         {50, 63, shadow},
                         {50, 64, grey},
                         // no shadow along the top or the left
                         {101, 2, grey},
                         {2, 61, grey},
                         {106, 30, textPrimary}});
}

TEST(DrawHeaderIcon, PlacesShieldAndCheckBarsOnWholePixels) {
    // At 1 px/dp: shield x 6..50, y 0..50, radius 7; bars (18,21)-(24,35) and (23,15)-(38,21).
    const QImage icon = paint({60, 60}, [](QPainter& p) {
        // 56 × 56 at 1 px/dp is the base size behind the 512/56 scale of the window icon below.
        EXPECT_EQ(drawHeaderIcon(Gtx{p, 1}), QSize(56, 56));
    });
    const QColor blue = primaryColor;
    const QColor white = cardBackground;
    // Each edge is probed one pixel inside and one outside: the shield's right edge at 50 is
    // exclusive, so x 49 is blue and x 50 transparent. Near the top-left corner, (8,0) falls in
    // the rounding, while the straight top edge starts at x 13.
    expectPixels(icon, {// shield extent
                        {6, 25, blue},
                        {49, 25, blue},
                        {28, 0, blue},
                        {28, 49, blue},
                        {5, 25, transparent},
                        {50, 25, transparent},
                        {28, 50, transparent},
                        // corner radius 7: straight edges start 7 px from the corners
                        {13, 0, blue},
                        {42, 0, blue},
                        {6, 7, blue},
                        {49, 42, blue},
                        {8, 0, transparent},
                        {6, 0, transparent},
                        {49, 49, transparent},
                        // short bar
                        {18, 28, white},
                        {23, 28, white},
                        {20, 21, white},
                        {20, 34, white},
                        {17, 28, blue},
                        {24, 28, blue},
                        {20, 35, blue},
                        // long bar
                        {23, 18, white},
                        {37, 18, white},
                        {30, 15, white},
                        {30, 20, white},
                        {22, 18, blue},
                        {38, 18, blue},
                        {30, 14, blue},
                        {30, 21, blue}});
}

TEST(DrawGradientBackground, GivesTheLowerBandTheOddRow) {
    const QImage image = paint({10, 42}, [](QPainter& p) {
        drawGradientBackground(Gtx{p, 3, {}, {8, 41}});
    });
    for (int y = 0; y < 42; ++y) {
        // The 41 rows split 20 and 21: y 0 to 19 take the gradient colour, y 20 to 40 the bottom
        // colour, and row 41 lies past the maximum height and stays untouched.
        const QColor want = y < 20 ? backgroundGradient : y < 41 ? bottomColor : transparent;
        for (int x = 0; x < 10; ++x) {
            const QColor got = image.pixelColor(x, y);
            // ASSERT stops at the first bad pixel, so one mistake cannot flood the log across all
            // 420 pixels.
            ASSERT_EQ(describe(got), describe(x < 8 ? want : transparent))
                << "pixel (" << x << ", " << y << ")";
        }
    }
}

TEST(Palette, StatusColoursOfEachState) {
    struct Case {
        int status;
        QColor text;
        QColor dot;
    };
    // Statuses 1 to 3 each have their own pair, and status 3 uses errorText for both the text and
    // the dot. 0, 4 and -1 all fall back to textSecondary and emptyTextColor.
    for (const Case c :
         {Case{0, textSecondary, emptyTextColor}, Case{1, validText, deviceGreen},
          Case{2, warningText, warningDot}, Case{3, errorText, errorText},
          Case{4, textSecondary, emptyTextColor}, Case{-1, textSecondary, emptyTextColor}}) {
        EXPECT_EQ(describe(statusTextColor(c.status)), describe(c.text)) << c.status;
        EXPECT_EQ(describe(statusDotColor(c.status)), describe(c.dot)) << c.status;
    }
}

TEST(WindowIcon, IsTheHeaderIconAt512Pixels) {
    QImage icon;
    // windowIconPng supplies encoded PNG bytes; the test decodes them instead of calling
    // drawHeaderIcon, so it checks what was embedded.
    ASSERT_TRUE(icon.loadFromData(windowIconPng(), "PNG"));
    ASSERT_EQ(icon.size(), QSize(512, 512));
    EXPECT_TRUE(icon.hasAlphaChannel());
    // 512/56 px/dp: shield x 51..460, y 0..460; bars (164,199)-(225,321) and (209,138)-(347,199).
    expectPixels(icon, {{0, 0, transparent},
                        {511, 511, transparent},
                        {256, 480, transparent},
                        {30, 256, transparent},
                        {100, 256, primaryColor},
                        {256, 400, primaryColor},
                        {190, 260, cardBackground},
                        {280, 170, cardBackground}});
}

}  // namespace
}  // namespace tavro::ui
