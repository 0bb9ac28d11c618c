// Placeholder until the about window lands.
#include "ui/openers.hpp"

namespace tavro::ui {
void openAboutWindow(Application&, PkService&) {}
}  // namespace tavro::ui
