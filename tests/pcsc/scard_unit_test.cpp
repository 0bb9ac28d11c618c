// The PC/SC object's pure parts and its behaviour without a loadable pcsc-lite.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include "pcsc/reader_state.hpp"
#include "pcsc/scard.hpp"
#include "pcsc/scard_errors.hpp"

namespace tavro::pcsc {
namespace {

using ::testing::HasSubstr;

// Each state bit alone maps to its own word. CHANGED, UNPOWERED and zero map to "unaware", the
// word for no reported state.
TEST(StateWords, EachFlagAloneGivesItsWord) {
    const struct {
        unsigned long flag;
        const char* word;
    } cases[] = {
        {SCARD_STATE_IGNORE, "ignore"},
        {SCARD_STATE_UNKNOWN, "unknown"},
        {SCARD_STATE_UNAVAILABLE, "unavailable"},
        {SCARD_STATE_EMPTY, "empty"},
        {SCARD_STATE_PRESENT, "present"},
        {SCARD_STATE_EXCLUSIVE, "exclusive"},
        {SCARD_STATE_INUSE, "inuse"},
        {SCARD_STATE_MUTE, "mute"},
        {SCARD_STATE_ATRMATCH, "atrMatch"},
        // Not reported: changed, unpowered, and nothing at all.
        {SCARD_STATE_CHANGED, "unaware"},
        {SCARD_STATE_UNPOWERED, "unaware"},
        {0, "unaware"},
    };
    for (const auto& c : cases) EXPECT_EQ(StateWords(c.flag), c.word) << std::hex << c.flag;
}

TEST(StateWords, FixedWordOrderAndEventCounterIgnored) {
    const unsigned long all = SCARD_STATE_IGNORE | SCARD_STATE_CHANGED | SCARD_STATE_UNKNOWN |
                              SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT |
                              SCARD_STATE_ATRMATCH | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE |
                              SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;
    // atrMatch comes last, after mute, although its bit lies below exclusive's. The word order is
    // therefore fixed by the function, not by the bits.
    EXPECT_EQ(StateWords(all),
              "ignore,unknown,unavailable,empty,present,exclusive,inuse,mute,atrMatch");
    // pcsc-lite counts card events in the upper 16 bits.
    EXPECT_EQ(
        StateWords(0x00050000ul | SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED),
        "present,inuse");
    // Only the event counter's bits are set, and they give no word, so the result is the
    // empty-state word.
    EXPECT_EQ(StateWords(0xFFFF0000ul), "unaware");
    EXPECT_EQ(StateWords(SCARD_STATE_ATRMATCH | SCARD_STATE_PRESENT), "present,atrMatch");
}

TEST(ScardErrorText, NamesCodeAndHex) {
    EXPECT_THAT(ScardErrorText(SCARD_E_NO_SMARTCARD),
                HasSubstr("SCARD_E_NO_SMARTCARD (0x8010000C)"));
    EXPECT_THAT(ScardErrorText(SCARD_E_UNKNOWN_READER),
                HasSubstr("SCARD_E_UNKNOWN_READER (0x80100009)"));
    EXPECT_THAT(ScardErrorText(SCARD_W_REMOVED_CARD),
                HasSubstr("SCARD_W_REMOVED_CARD (0x80100069)"));
    EXPECT_EQ(ScardErrorName(SCARD_E_UNSUPPORTED_FEATURE), "SCARD_E_UNSUPPORTED_FEATURE");
    EXPECT_EQ(ScardErrorText(0x80101234), "unknown PC/SC error (0x80101234)");
}

// The library name cannot be loaded. Every later call fails as well, and its text names both the
// loader message and the failing call.
TEST(SCardWithoutLibrary, EveryCallFailsWithTheLoaderMessage) {
    SCard scard(WinscardLib::Load("libtavro-no-such-pcsclite.so.1"));
    EXPECT_FALSE(scard.EstablishContext());
    EXPECT_THAT(scard.LastErrorText(),
                HasSubstr("cannot load the PC/SC library libtavro-no-such-pcsclite.so.1"));
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("EstablishContext"));
    EXPECT_FALSE(scard.HasContext());
    EXPECT_FALSE(scard.FindSmartcards().has_value());
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("FindSmartcards"));
    EXPECT_EQ(scard.Connect("any"), nullptr);
    // Connect fails without trying to establish a context, and its text repeats the loader
    // message.
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("cannot load"));
}

TEST(WinscardLib, LoadsTheSystemLibraryWhenInstalled) {
    // Whether pcsc-lite is installed is asked of the loader here, not of the code under test.
    if (void* installed = ::dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL)) {
        ::dlclose(installed);
    } else {
        // dlopen is called directly so the skip does not depend on the code under test. The handle
        // is closed again at once.
        GTEST_SKIP() << "pcsc-lite is not installed: " << ::dlerror();
    }
    // SystemWinscard hands out one cached result. A second call returns the same object, which the
    // address comparison checks.
    const auto& lib = SystemWinscard();
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_TRUE((*lib)->api().Transmit);
    EXPECT_EQ(&SystemWinscard(), &lib);  // loaded once per process
}

}  // namespace
}  // namespace tavro::pcsc
