// Placeholder until the PIN change and unblock window lands.
#include "ui/openers.hpp"

namespace tavro::ui {
void openPinActionWindow(Application&, PkService&, std::shared_ptr<const Device>, pin::pinAction) {}
}  // namespace tavro::ui
