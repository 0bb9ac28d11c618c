// The endpoint's tests read its log lines: every test program logs at debug into a temporary
// folder of its own, removed at the end.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "log/log.hpp"
#include "log/logger.hpp"

namespace tavro::apitest {

inline const std::filesystem::path& logDir() {
    static const std::filesystem::path dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavro-api-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

inline std::string logText() {
    std::ifstream in(logDir() / "api.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const int devnull = ::open("/dev/null", O_WRONLY);
        log::detail::SetOutputFds(devnull, STDERR_FILENO);
        ASSERT_TRUE(log::InitLogger("debug", (logDir() / "api.log").string()));
    }
    void TearDown() override {
        log::detail::ResetForTest();
        std::filesystem::remove_all(logDir());
    }
};

}  // namespace tavro::apitest
