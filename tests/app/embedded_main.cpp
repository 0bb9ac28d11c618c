// The agent with a test module set embedded in place of the vendor modules, so that module
// extraction has something to copy.
#include <span>

#include "app/startup.hpp"
#include "platform/embedded.hpp"

namespace tavro::apptest {
std::span<const platform::EmbeddedFile> TestModules();
}

int main(int argc, char** argv) {
    tavro::app::RunOptions options;
    options.modules = tavro::apptest::TestModules();
    return tavro::app::Run(argc, argv, options);
}
