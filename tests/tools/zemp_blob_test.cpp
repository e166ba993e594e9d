// zemp-blob decodes what a device really published, and refuses what is not a blob
// of the data id it is given, in one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dc/zemp_dc.h"
#include "host/frame_codec.h"
#include "testhost/recording_host.h"
#include "tests/e2e/run_program.h"

namespace {

// The blob a DC unit publishes after the analog share 02 1C 00 2A 00 00 00
// (54.0 V, 42 A) and the alarm share 01 02 00 03 00 (voltage low, fuse 2 faulty).
std::string published_dc_blob() {
    RecordingHost host;
    host.runWorkAtOnce = true;
    ScopedHostServices scope(host);
    auto dc = std::make_shared<ZEMP_DC>();
    dc->InitV(nullptr, 21, Json::Value());
    const std::vector<std::uint8_t> analog = hex_bytes("02 1C 00 2A 00 00 00");
    const std::vector<std::uint8_t> alarms = hex_bytes("01 02 00 03 00");
    EXPECT_EQ(dc->parse42_41(analog.data(), static_cast<int>(analog.size())), 7);
    EXPECT_EQ(dc->parse42_44(alarms.data(), static_cast<int>(alarms.size())), 5);
    dc->RoundDone();
    const auto published = host.of(HostCall::Kind::Publish);
    EXPECT_EQ(published.size(), 1u);
    return frame::to_hex(published.at(0).bytes.data(), published.at(0).bytes.size());
}

TEST(ZempBlob, ListsEveryFieldOfAPublishedBlob) {
    const std::string hex = published_dc_blob();
    const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"5258", hex});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* line : {"zemp-dc (data id 5258), 61 bytes", "data_id              21",
                             "dc_voltage           54 V", "dc_current           42 A", "dc_state             1",
                             "alert_m_count        2", "alert_m              0 3"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST(ZempBlob, JsonFromStandardInputWithBlanks) {
    std::string spaced;
    for (char c : published_dc_blob()) {
        spaced += c;
        if (spaced.size() % 9 == 8) spaced += ' ';
    }
    const std::string input = e2e::temp_file("zemp-blob-input", spaced + "\n");
    const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"--json", "5258"}, 60, {}, input);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.events.size(), 1u) << run.out;
    EXPECT_FLOAT_EQ(run.events[0]["dc_voltage"].asFloat(), 54.0f);
    EXPECT_EQ(run.events[0]["data_id"].asUInt(), 21u);
}

TEST(ZempBlob, RefusesWhatIsNotABlobOfItsDataIdInOneLine) {
    const std::string dc = published_dc_blob();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"one byte short", {"5258", dc.substr(2)}},
        {"odd digits", {"5258", dc.substr(1)}},
        {"not hex", {"5258", "zz" + dc.substr(2)}},
        {"an AC blob's data id", {"5257", dc}},
        {"an unknown data id", {"1234", dc}},
        {"a data id that is no number", {"dc", dc}},
        {"no blob at all", {}},
        {"an unknown option", {"--frobnicate", "5258", dc}},
    };
    for (const Case& c : cases) {
        const e2e::Run run = e2e::run_program(ZEMP_BLOB, c.args);
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_EQ(run.errLines().size(), 1u) << c.what << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.what << ": " << run.out;
    }
}

}  // namespace
