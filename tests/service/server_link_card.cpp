// The virtual ID card of the server-link tests, in a unit of its own: the card rig's and the TLS
// rig's headers cannot share one translation unit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "idcard/scripted_card.hpp"
#include "rigs/pcsc/card_app.hpp"
#include "rigs/pcsc/test_pki.hpp"

namespace tavro::linktest {

// The rig's card application in reader "Scripted Reader 00 00".
std::shared_ptr<pcsc::CardAccess> VirtualCard() {
    auto app =
        std::make_shared<rig::CardApp>(rig::ProfileFor(rig::kAtr20a, rig::DefaultIdentity()));
    return std::make_shared<idcard::testing::ScriptedCard>(
        rig::kAtr20a,
        [app](const idcard::testing::Bytes& apdu) -> std::optional<idcard::testing::Bytes> {
            return app->Process(apdu);
        });
}

std::vector<std::uint8_t> VirtualCardDer() {
    return rig::DefaultIdentity().der;
}

std::size_t CardCommands(const pcsc::CardAccess& card) {
    const auto* scripted = dynamic_cast<const idcard::testing::ScriptedCard*>(&card);
    return scripted ? scripted->sent.size() : 0;
}

}  // namespace tavro::linktest

// SoftHSM2 fills token infos with the non-reentrant gmtime; the vendor-named copies of the test
// module all load that one library, so two drivers reading at once race inside it. Real vendor
// modules are separate libraries. Only ThreadSanitizer reads this hook.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libsofthsm2.so\n";
}
