#include "app/startup.hpp"
#include "platform/embedded.hpp"

int main(int argc, char** argv) {
    tavro::app::RunOptions options;
    options.modules = tavro::platform::EmbeddedModules();
    return tavro::app::Run(argc, argv, options);
}
