// Placeholder until the PIN entry window lands.
#include "ui/openers.hpp"

namespace tavro::ui {
std::string promptPin(Application&, const PinContext&) {
    return {};
}
}  // namespace tavro::ui
