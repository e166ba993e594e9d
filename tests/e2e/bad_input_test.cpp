// zemp-host refuses what it cannot use before any round: one clear line on
// standard error, nothing on standard output, a non-zero status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "run_program.h"

namespace {

// A pseudo-terminal that stands for a working port.
struct Pty {
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    std::string path;
    Pty() {
        if (fd >= 0 && ::grantpt(fd) == 0 && ::unlockpt(fd) == 0) path = ::ptsname(fd);
    }
    ~Pty() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(ZempHostRefuses, BadConfigurationsPortsAndPlugins) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const std::string good = R"({"rcSetting": {}, "port": ")" + pty.path + R"("})";
    const std::string goodConfig = e2e::temp_file("good.json", good);
    const std::string notJson = e2e::temp_file("broken.json", "{\"rcSetting\": {}, \"port\": ");
    const std::string noRc = e2e::temp_file("norc.json", R"({"acSetting": [{"data_id": 11}], "port": "/dev/null"})");
    const std::string badBaud = e2e::temp_file("baud.json", R"({"rcSetting": {}, "port": "/dev/null", "baud": 9601})");
    const std::string textPlugin = e2e::temp_file("plugin.so", "not a shared library\n");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"configuration is not JSON", {"--config", notJson}, 1, "is not JSON"},
        {"configuration file missing", {"--config", e2e::temp_path("absent.json")}, 1, "cannot read configuration"},
        {"no rcSetting", {"--config", noRc}, 1, "\"rcSetting\" is missing"},
        {"baud rate the port does not know", {"--config", badBaud}, 1, "\"baud\" 9601"},
        {"port that does not exist", {"--config", goodConfig, "--port", "/dev/ttyNOSUCH7"}, 3, "cannot open /dev/ttyNOSUCH7"},
        {"port that is not a serial port", {"--config", goodConfig, "--port", "/dev/null"}, 3, "not a serial port"},
        {"port of a form zemp-host does not know", {"--config", goodConfig, "--port", "udp://127.0.0.1:4001"}, 1,
         "\"port\": \"udp://127.0.0.1:4001\" is no port form zemp-host knows"},
        {"terminal server port without a number", {"--config", goodConfig, "--port", "tcp://127.0.0.1"}, 1,
         "\"port\": port tcp://127.0.0.1: \"127.0.0.1\" is not HOST:PORT"},
        {"terminal server that refuses the connection", {"--config", goodConfig, "--port", "rfc2217://127.0.0.1:1"}, 3,
         "cannot connect to rfc2217://127.0.0.1:1: Connection refused"},
        {"plug-in that does not exist", {"--config", goodConfig, "--plugin", e2e::temp_path("none.so")}, 4,
         "cannot load plug-in"},
        {"plug-in that is not a library", {"--config", goodConfig, "--plugin", textPlugin}, 4, "cannot load plug-in"},
        {"library without get_providers", {"--config", goodConfig, "--plugin", ZEMP_E2E_NO_ENTRY_PLUGIN}, 4,
         "has no get_providers"},
        {"plug-in whose first provider is not the master", {"--config", goodConfig, "--plugin", ZEMP_E2E_OTHER_PLUGIN},
         4, "makes \"other\" devices, not \"zemp\""},
        {"unknown flag", {"--config", goodConfig, "--frobnicate"}, 2, "unknown argument \"--frobnicate\""},
        {"rounds that are not a number", {"--config", goodConfig, "--rounds", "three"}, 2, "--rounds"},
        {"neither configuration nor simulator", {"--port", pty.path}, 2, "no configuration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::Run run = e2e::run_program(ZEMP_HOST, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const auto lines = run.errLines();
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("zemp-host: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
