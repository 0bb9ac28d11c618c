// The service object: its drivers and module paths, the published values and the redraw rule,
// and the configured PINs and access keys.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "service/agent_fixture.hpp"
#include "service/pk_service_access.hpp"

namespace tavro::servicetest {
namespace {

// Tests for the service object that make builds. Every service gets the same endpoint list,
// customer number 42, an empty device list and a smart-card driver over no readers; only the OS
// name, the library directory and the device id vary. The checks cover each USB driver's request
// type and module path, the fallback for an unknown type, the published service error and its
// redraw, the About window, the PIN and key registration, and the device list. Private state is
// read through PkServiceTestAccess.
std::shared_ptr<PkService> make(std::string os, std::string libs, std::string deviceId = "Dev-1") {
    PkService::Options options;
    options.sCard = NewSCardDrive(std::make_shared<EmptyReaders>());
    platform::PlatformInfo gi;
    gi.OSName = std::move(os);
    return New(gi, {"https://z", "https://q", "https://t", "wss://s/ws"}, std::move(deviceId), 42,
               std::make_shared<DeviceList>(), std::move(libs), std::move(options));
}

TEST(ServiceObject, DriversInTypeOrderWithTheirModules) {
    auto svc = make("linux", "/opt/libs/linux");
    const std::vector<std::pair<const UsbTokenDrive*, std::pair<RequestType, std::string>>> rows = {
        {&PkServiceTestAccess::tridium(*svc), {562, "/opt/libs/linux/ep2003.so"}},
        {&PkServiceTestAccess::monpass(*svc), {818, "/opt/libs/linux/ep2003_v2.so"}},
        {&PkServiceTestAccess::newcompass(*svc), {1074, "/opt/libs/linux/libcryptoide_pkcs11.so"}},
        {&PkServiceTestAccess::eTpkcs11(*svc), {1330, "/opt/libs/linux/libeToken.so"}},
        {&PkServiceTestAccess::epass3003auto(*svc), {1586, "/opt/libs/linux/ShuttleCsp11_3003.so"}},
    };
    for (const auto& [drive, expected] : rows) {
        EXPECT_EQ(drive->type(), expected.first);
        EXPECT_EQ(drive->lib(), expected.second);
        // getUSBService hands back the driver object itself, so the test compares addresses, not
        // values.
        EXPECT_EQ(&svc->getUSBService(expected.first), drive);
    }
    // An unknown type such as 999 falls back to the tridium driver, the one for type 562.
    EXPECT_EQ(&svc->getUSBService(999), &PkServiceTestAccess::tridium(*svc));
    // The device id is stored lowercased, so the "Dev-1" given to make is read back as "dev-1".
    EXPECT_EQ(PkServiceTestAccess::deviceID(*svc), "dev-1");
    EXPECT_EQ(PkServiceTestAccess::customerID(*svc), 42);
    EXPECT_EQ(PkServiceTestAccess::ws(*svc), "wss://s/ws");
}

TEST(ServiceObject, ModuleExtensionFollowsTheOperatingSystem) {
    EXPECT_EQ(make("darwin", "/l")->modulePath(1330), "/l/libeToken.dylib");
    EXPECT_EQ(make("windows", "/l")->modulePath(1330), "/l/libeToken.dll");
    // An empty OS name gives the .dll extension, and the unknown type 12345 gives the ep2003
    // module, the same fallback getUSBService uses.
    EXPECT_EQ(make("", "/l")->modulePath(12345), "/l/ep2003.dll");
}

TEST(ServiceObject, ServiceErrorIsPublishedAndRedrawsAnOpenMainWindow) {
    auto svc = make("linux", "/l");
    EXPECT_EQ(svc->serviceError(), nullptr);
    svc->SetServiceError("first");  // no main window yet: nothing to redraw
    ASSERT_NE(svc->serviceError(), nullptr);
    EXPECT_EQ(*svc->serviceError(), "first");

    auto window = std::make_shared<CountingWindow>();
    svc->PublishWindow(window);
    svc->SetServiceError("second");
    EXPECT_EQ(*svc->serviceError(), "second");
    EXPECT_EQ(window->count, 1);
    // Publishing null drops the window, so the third error redraws nothing and the count stays at
    // 1.
    svc->PublishWindow(nullptr);
    svc->SetServiceError("third");
    EXPECT_EQ(window->count, 1);
}

TEST(ServiceObject, AboutOpensOnlyWithADesktop) {
    auto svc = make("linux", "/l");
    // Without a desktop this call has no effect that is counted; only the two calls after
    // SetDesktop reach abouts.
    svc->ShowAbout();
    auto desktop = std::make_shared<ScriptedDesktop>();
    svc->SetDesktop(desktop);
    svc->ShowAbout();
    svc->ShowAbout();
    EXPECT_EQ(desktop->abouts, 2);
}

TEST(ServiceObject, PinKeysFromTheTokenInfos) {
    auto svc = make("linux", "/l");
    std::vector<config::TokenInfo> infos(3);
    infos[0].SerialID = "AB12";
    infos[0].Pin = "1111";
    infos[0].Keys = {"KeyOne", "k2"};
    infos[1].SerialID = "ab12";
    infos[1].Pin = "2222";
    infos[1].Keys = {"k3"};
    infos[2].SerialID = "Other";
    infos[2].Pin = "3333";
    // Serial ids are lowercased, so "AB12" and "ab12" share one PIN entry and the later PIN "2222"
    // wins. Keys from both entries are added up, each as lowercase "<device>:<serial>_<key>", for
    // example "dev-x:ab12_keyone". "Other" has no keys, so only its PIN is kept.
    svc->RegisterPinKeys(infos, "Dev-X");
    EXPECT_EQ(PkServiceTestAccess::pins(*svc),
              (std::map<std::string, std::string>{{"ab12", "2222"}, {"other", "3333"}}));
    EXPECT_EQ(PkServiceTestAccess::certKeys(*svc),
              (std::set<std::string>{"dev-x:ab12_keyone", "dev-x:ab12_k2", "dev-x:ab12_k3"}));
}

TEST(ServiceObject, DeviceListHandsOutTheStoredListItself) {
    DeviceList list;
    EXPECT_EQ(list.Devices(), nullptr);
    auto stored = std::make_shared<const std::vector<std::shared_ptr<const Device>>>();
    list.Update(stored);
    // Devices is null before any Update, and afterwards it is the very vector passed in, compared
    // by pointer.
    EXPECT_EQ(list.Devices().get(), stored.get());
}

}  // namespace
}  // namespace tavro::servicetest
