// ResErr writes its log line before it builds the envelope.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.hpp"
#include "log/logger.hpp"
#include "model/response.hpp"

namespace tavro {
namespace {

// mkdtemp needs a writable template buffer, so the path is kept in a std::string and passed by
// data(). Both output descriptors given to the logger point at /dev/null, so only the log file
// keeps the lines.
TEST(ResErr, LogsTheErrorAndAnswers500) {
    std::string dir = (std::filesystem::temp_directory_path() / "tavro-model-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    log::detail::SetOutputFds(null_fd, null_fd);
    ASSERT_TRUE(log::InitLogger("error", dir + "/error.log"));

    const Response r = ResErr(CertNotFound{});
    const Response t = ResErr("dial tcp: connection refused");
    // The logger is reset before null_fd is closed and before the file is read, so nothing still
    // writes to that descriptor or to the file.
    log::detail::ResetForTest();
    ::close(null_fd);

    EXPECT_EQ(r.Code, 500);
    EXPECT_EQ(r.Message, "Сертификат олдсонгүй [slot: 0]");
    // An error response carries no result, so the variant holds monostate and encodes as null.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Result));
    EXPECT_EQ(ReturnRes(t),
              R"({"code":500,"message":"dial tcp: connection refused","result":null})");

    std::ifstream in(dir + "/error.log");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string logged = ss.str();
    // The directory is removed before the assertions, so a failing check does not leave it behind.
    std::filesystem::remove_all(dir);
    EXPECT_NE(logged.find(R"("level":"error")"), std::string::npos) << logged;
    EXPECT_NE(logged.find(R"("msg":"res error","error":"Сертификат олдсонгүй [slot: 0]")"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(R"("error":"dial tcp: connection refused")"), std::string::npos)
        << logged;
}

}  // namespace
}  // namespace tavro
