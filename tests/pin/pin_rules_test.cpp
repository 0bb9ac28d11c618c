// PIN and PUK input rules of the change and unblock window, and the PIN-state texts.
#include <gtest/gtest.h>

#include <string>

#include "pin/pin_rules.hpp"

namespace tavro::pin {
namespace {

// A Tridium-type device with the given new-PIN bounds. Tests feed it odd bounds to see how
// limitsFor clamps them.
Device token(std::int64_t minLen, std::int64_t maxLen) {
    Device d;
    d.Type = kTypeTridium;
    d.Pin.MinLen = minLen;
    d.Pin.MaxLen = maxLen;
    return d;
}

// The ID card's MinLen and MaxLen are set only to show that limitsFor ignores them and uses the
// card's own 4 to 8 and PUK 8 to 12.
Device idCard() {
    Device d;
    d.Type = kTypeIdCard;
    d.Pin.MinLen = 10;  // ignored for the card
    d.Pin.MaxLen = 20;
    return d;
}

TEST(PinAction, Titles) {
    EXPECT_EQ(title(PinActionChange), "PIN солих");
    EXPECT_EQ(title(PinActionUnblock), "PIN түгжээ тайлах");
    // Values outside the enum, above and below it, fall back to the change title.
    EXPECT_EQ(title(static_cast<pinAction>(7)), "PIN солих");
    EXPECT_EQ(title(static_cast<pinAction>(-1)), "PIN солих");
}

TEST(PinLimits, LimitsAndHints) {
    struct Case {
        Device device;
        pinLimits limits;
        std::string hint;
    };
    const std::string minOnly4 = "Шинэ PIN: хамгийн багадаа 4 тэмдэгт (латин үсэг, тоо)";
    // By the cases, the limits read: new-PIN minimum, new-PIN maximum (0 means no bound), PUK
    // minimum, PUK maximum (0 means none). The minimum is raised to at least 4, as 0 and 3 show. A
    // maximum of 0 or -1, or one below the minimum (8 and 6), becomes 0. A maximum of 64 or more
    // is kept but left out of the hint. Equal bounds such as 5 and 5 stay as they are.
    const Case cases[] = {
        {idCard(), {4, 8, 8, 12}, "Шинэ PIN: 4–8 тэмдэгт (латин үсэг, тоо)"},
        {token(6, 16), {6, 16, 8, 0}, "Шинэ PIN: 6–16 тэмдэгт (латин үсэг, тоо)"},
        {token(4, 255), {4, 255, 8, 0}, minOnly4},  // a maximum of 64 or more is not named
        {token(4, 64), {4, 64, 8, 0}, minOnly4},
        {token(4, 63), {4, 63, 8, 0}, "Шинэ PIN: 4–63 тэмдэгт (латин үсэг, тоо)"},
        {token(0, 0), {4, 0, 8, 0}, minOnly4},
        {token(3, 8), {4, 8, 8, 0}, "Шинэ PIN: 4–8 тэмдэгт (латин үсэг, тоо)"},
        {token(0, -1), {4, 0, 8, 0}, minOnly4},  // unavailable maximum: no bound
        {token(8, 6), {8, 0, 8, 0}, "Шинэ PIN: хамгийн багадаа 8 тэмдэгт (латин үсэг, тоо)"},
        {token(5, 5), {5, 5, 8, 0}, "Шинэ PIN: 5–5 тэмдэгт (латин үсэг, тоо)"},
    };
    for (const auto& c : cases) {
        const pinLimits l = limitsFor(c.device);
        EXPECT_EQ(l, c.limits) << c.device.Pin.MinLen << "/" << c.device.Pin.MaxLen;
        EXPECT_EQ(l.hint(), c.hint);
    }
}

// Only the first failing rule is reported. The rules run in this order: characters of all three
// inputs except the repeat, length of the current PIN or PUK, new-PIN bounds, repeat match, then
// new PIN equal to current.
TEST(ValidatePinInput, FirstFailingRuleGivesTheMessage) {
    const std::string chars =
        "PIN, PUK-д зөвхөн латин үсэг, тоо, тэмдэгт ашиглана (кирилл, хоосон зай болохгүй)";
    // tok616 allows a new PIN of 6 to 16 with a PUK of at least 8. tok4 allows 4 to 255. card
    // allows 4 to 8 with a PUK of 8 to 12.
    const pinLimits tok616 = limitsFor(token(6, 16));
    const pinLimits tok4 = limitsFor(token(4, 255));
    const pinLimits card = limitsFor(idCard());
    constexpr pinAction change = PinActionChange;
    constexpr pinAction unblock = PinActionUnblock;
    struct Case {
        const char* what;
        pinAction action;
        std::string current;
        std::string newPin;
        std::string repeat;
        pinLimits limits;
        std::string message;  // empty: passes
    };
    // Some cases to note. The current PIN needs 4 characters even when the token's new-PIN minimum
    // is 6. A repeat containing a space fails as a mismatch, not on its characters. Unblocking may
    // set the PUK itself as the new PIN. A maximum of 255 is still enforced although the hint does
    // not name it.
    const Case cases[] = {
        {"change passes", change, "1234", "654321", "654321", tok616, ""},
        {"unblock passes", unblock, "12345678", "654321", "654321", tok616, ""},
        {"unblock may reuse the PUK", unblock, "12345678", "12345678", "12345678", tok616, ""},
        {"symbols are fine", change, "!~#$", "a!B~9z", "a!B~9z", tok616, ""},
        // The characters come first, before any length rule.
        {"space in new PIN", change, "12", "12 3456", "12 3456", tok616, chars},
        {"cyrillic in new PIN", change, "123", "пин1234", "пин1234", tok616, chars},
        {"tab in current", change, "12\t34", "654321", "654321", tok616, chars},
        {"non-ASCII PUK", unblock, "1234567\xc3\xa9", "654321", "654321", tok616, chars},
        {"repeat is not checked", change, "1234", "654321", "6543 1", tok616,
         "Шинэ PIN давтан оруулсантай таарахгүй байна"},
        // Then the length of the current PIN or of the PUK.
        {"current too short, token min 6", change, "123", "6543210", "6543210", tok616,
         "Одоогийн PIN хамгийн багадаа 4 тэмдэгт байна"},
        {"empty current", change, "", "654321", "654321", tok616,
         "Одоогийн PIN хамгийн багадаа 4 тэмдэгт байна"},
        {"current checked before new", change, "123", "1", "2", tok616,
         "Одоогийн PIN хамгийн багадаа 4 тэмдэгт байна"},
        {"token PUK of 7", unblock, "1234567", "654321", "654321", tok616,
         "PUK хамгийн багадаа 8 тэмдэгт байна"},
        {"token PUK has no maximum", unblock, std::string(100, 'p'), "654321", "654321", tok616,
         ""},
        {"card PUK of 7", unblock, "1234567", "6543", "6543", card, "PUK 8–12 тэмдэгт байна"},
        {"card PUK of 13", unblock, "1234567890123", "6543", "6543", card,
         "PUK 8–12 тэмдэгт байна"},
        {"card PUK of 12", unblock, "123456789012", "6543", "6543", card, ""},
        {"unblock ignores current-PIN rule", unblock, "12345678", "6543", "6543", card, ""},
        // Then the new PIN's minimum and maximum.
        {"new below min", change, "1234", "12345", "12345", tok616,
         "Шинэ PIN хамгийн багадаа 6 тэмдэгт байна"},
        {"new above max", change, "1234", std::string(17, '7'), std::string(17, '7'), tok616,
         "Шинэ PIN хамгийн ихдээ 16 тэмдэгт байна"},
        {"new at max", change, "1234", std::string(16, '7'), std::string(16, '7'), tok616, ""},
        {"max 255 still enforced", change, "1234", std::string(256, '7'), std::string(256, '7'),
         tok4, "Шинэ PIN хамгийн ихдээ 255 тэмдэгт байна"},
        {"no max", change, "1234", std::string(300, '7'), std::string(300, '7'),
         limitsFor(token(0, -1)), ""},
        {"card new of 9", change, "1234", "123456789", "123456789", card,
         "Шинэ PIN хамгийн ихдээ 8 тэмдэгт байна"},
        {"length before repeat", change, "1234", "12345", "x", tok616,
         "Шинэ PIN хамгийн багадаа 6 тэмдэгт байна"},
        // Then the repetition, and last a new PIN equal to the current one.
        {"repeat differs", change, "1234", "654321", "654322", tok616,
         "Шинэ PIN давтан оруулсантай таарахгүй байна"},
        {"repeat case differs", change, "1234", "abcdef", "ABCDEF", tok616,
         "Шинэ PIN давтан оруулсантай таарахгүй байна"},
        {"repeat before same-as-current", change, "123456", "123456", "12345", tok616,
         "Шинэ PIN давтан оруулсантай таарахгүй байна"},
        {"new equals current", change, "123456", "123456", "123456", tok616,
         "Шинэ PIN одоогийнхоос өөр байх ёстой"},
    };
    for (const auto& c : cases) {
        const auto r = validatePinInput(c.action, c.current, c.newPin, c.repeat, c.limits);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error());
        } else {
            // ASSERT ends the test when a case wrongly passes, because reading error() from a
            // result that holds a value is not allowed.
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error(), c.message) << c.what;
        }
    }
}

// The first applying state wins, in this order: PUK locked, PUK final try, PUK count low, then the
// general warning. The user PIN's flags never change the text.
TEST(PukWarning, FirstApplyingState) {
    struct Case {
        PinState state;
        std::string text;
    };
    // Each state also sets the milder flags that accompany it, so the cases show that the more
    // severe flag decides.
    PinState locked;
    locked.SOLocked = locked.SOFinalTry = locked.SOCountLow = true;
    PinState finalTry;
    finalTry.SOFinalTry = finalTry.SOCountLow = true;
    PinState low;
    low.SOCountLow = true;
    PinState userOnly;
    userOnly.UserLocked = userOnly.UserFinalTry = true;
    const Case cases[] = {
        {locked, "PUK түгжигдсэн тул тайлах боломжгүй. Токеныг олгогч байгууллагад хандана уу."},
        {finalTry, "Анхаар: PUK-ийг дахин буруу оруулбал токен бүрмөсөн түгжигдэнэ!"},
        {low, "Анхаар: PUK-ийг өмнө нь буруу оруулсан байна. Сайн шалгаж оруулна уу."},
        {userOnly, "PUK-ийг хэд хэдэн удаа буруу оруулбал токен бүрмөсөн түгжигдэнэ."},
        {PinState{}, "PUK-ийг хэд хэдэн удаа буруу оруулбал токен бүрмөсөн түгжигдэнэ."},
    };
    for (const auto& c : cases) EXPECT_EQ(pukWarning(c.state), c.text);
}

TEST(PinStatus, TextAndSeverity) {
    // The arguments follow PinState's fields: user locked, final try, count low, to be changed,
    // then SO locked, final try, count low.
    const auto state = [](bool ul, bool uft, bool ucl, bool utbc, bool sol, bool soft, bool socl) {
        PinState s;
        s.UserLocked = ul;
        s.UserFinalTry = uft;
        s.UserCountLow = ucl;
        s.UserToBeChanged = utbc;
        s.SOLocked = sol;
        s.SOFinalTry = soft;
        s.SOCountLow = socl;
        return s;
    };
    struct Case {
        PinState state;
        std::string text;
        int severity;
    };
    // Locked or final-try user states give severity 3. Count-low or to-be-changed give 2. A user
    // PIN and PUK both locked get the combined text. With only the PUK's flags, or none, the text
    // is empty and the severity 0.
    const Case cases[] = {
        {state(1, 1, 1, 1, 1, 0, 0),
         "PIN болон PUK түгжигдсэн — токеныг олгогч байгууллагад хандана уу", 3},
        {state(1, 0, 0, 0, 0, 1, 1), "PIN түгжигдсэн — PUK-аар тайлна уу", 3},
        {state(0, 1, 1, 1, 0, 0, 0), "Анхаар: PIN-ийг дахин буруу оруулбал түгжигдэнэ", 3},
        {state(0, 0, 1, 1, 0, 0, 0), "PIN-ийг буруу оруулсан оролдлого байна", 2},
        {state(0, 0, 0, 1, 0, 0, 0), "Анхны PIN-ийг солих шаардлагатай", 2},
        {state(0, 0, 0, 0, 1, 1, 1), "", 0},  // the PUK's state alone shows nothing
        {state(0, 0, 0, 0, 0, 0, 0), "", 0},
    };
    for (const auto& c : cases) {
        const PinStatusLine line = pinStatus(c.state);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(static_cast<int>(line.severity), c.severity) << c.text;
    }
}

TEST(PrintableAscii, Bounds) {
    // The empty string counts as printable. The allowed range is 0x21 to 0x7E, so space is
    // excluded.
    EXPECT_TRUE(printableASCII(""));
    EXPECT_TRUE(printableASCII("!~09AZaz"));
    std::string all;
    // All 94 characters from '!' to '~'.
    for (int c = 0x21; c <= 0x7E; ++c) all += static_cast<char>(c);
    EXPECT_TRUE(printableASCII(all));
    for (const std::string& bad :
         {std::string(" "), std::string("a b"), std::string("\x7f"), std::string("\x20"),
          std::string(1, '\0'), std::string("\x80"), std::string("\xff"), std::string("я")}) {
        // The "ok" prefix shows that one bad byte anywhere fails the whole string. The Cyrillic
        // letter is two UTF-8 bytes, both at or above 0x80.
        EXPECT_FALSE(printableASCII("ok" + bad))
            << static_cast<int>(static_cast<unsigned char>(bad[0]));
    }
}

}  // namespace
}  // namespace tavro::pin
