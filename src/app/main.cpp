/*
 * Runs the agent with the embedded modules and Qt desktop, returning Run's status.
 */
#include "app/qt_desktop.hpp"
#include "app/startup.hpp"
#include "platform/embedded.hpp"

int main(int argc, char** argv) {
    tavro::app::RunOptions options;
    options.modules = tavro::platform::EmbeddedModules();
    options.desktop = tavro::app::MakeQtDesktop;
    return tavro::app::Run(argc, argv, options);
}
