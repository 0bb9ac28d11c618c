// Placeholder until the certificate window lands.
#include "ui/openers.hpp"

namespace tavro::ui {
void openCertWindow(Application&, std::shared_ptr<const CertRes>) {}
}  // namespace tavro::ui
