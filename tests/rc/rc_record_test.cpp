// The rectifier group's record: data id, value queries, and restore from a
// stored blob with its two trace lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rc/rc_support.h"
#include "tests/support/aged.h"

using namespace rc_test;

namespace {

// Exercises a rectifier group's record through its own calls: storing the data id, answering value
// queries, and restoring header and modules from bytes. For a restore, stored_blob builds the
// input and restore passes it to LoadFromCache while capturing stdout. The outcome is then judged
// by comparing image(*dev) with the blob on success, or with the bytes taken beforehand on
// refusal. Host and scope are declared before the device, so the device is destroyed while its
// host services still exist.
TEST(RcRecord, InitVStoresDataIdLeastSignificantByteFirst) {
    RecordingHost host;
    ScopedHostServices scope(host);
    auto dev = std::make_shared<ZEMP_RC>();
    EXPECT_EQ(dev->DeviceType(), "zemp-rc");
    EXPECT_TRUE(dev->InitV(nullptr, 0x01020304u, Json::Value()));
    const std::vector<unsigned char> head = bytes(dev->tele);
    // The id occupies bytes 0 to 3 of the header, so 0x01020304 must appear there as 4, 3, 2, 1.
    EXPECT_EQ(std::vector<unsigned char>(head.begin(), head.begin() + 4), (std::vector<unsigned char>{4, 3, 2, 1}));
    EXPECT_EQ(dev->DataId(), 0x01020304u);
    EXPECT_FALSE(dev->dataReady_);
}

TEST(RcRecord, ValueQueriesAnswerOnlyByAge) {
    RecordingHost host;
    ScopedHostServices scope(host);
    auto dev = make_device(host);
    EXPECT_EQ(aged::outcome([&] { return dev->Get_Value(kMasterId, "v"); }), "数据未就绪");
    dev->dataReady_ = true;
    // The flag is already true here, yet ages up to 60 still answer 数据未就绪 (data not ready). 61 is
    // the first age to answer 数据已超时 (data timed out), and a negative age counts as young.
    const struct {
        long age;
        const char* text;
    } cases[] = {{0, "数据未就绪"}, {60, "数据未就绪"}, {61, "数据已超时"}, {3600, "数据已超时"}, {-5, "数据未就绪"}};
    for (const auto& c : cases)
        EXPECT_EQ(aged::at_age(*dev, c.age, [&] { return dev->Get_Value(0, ""); }), c.text) << c.age;
}

// A stored blob: header with module_count `announced`, then `len` - 61 bytes of
// modules, every byte distinct so that a misplaced copy shows.
std::vector<unsigned char> stored_blob(int len, unsigned char announced) {
    // len must not be negative, because the cast would turn -1 into an enormous size.
    std::vector<unsigned char> b(static_cast<std::size_t>(len));
    // 7 is odd, so the values stay distinct modulo 256 for up to 256 bytes; byte 40 is 283, stored
    // as 27.
    for (int i = 0; i < len; ++i) b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 + 3);
    // Byte 53 is the header's module_count, just before the seven stamp bytes 54 to 60. An empty
    // blob has no such byte.
    if (len > 53) b[53] = announced;
    return b;
}

struct Restored {
    int result;
    std::string out;
};

Restored restore(ZEMP_RC& dev, const std::vector<unsigned char>& blob, int len) {
    testing::internal::CaptureStdout();
    // len is passed on unchanged, so the -1 case reaches LoadFromCache as -1 with an empty block.
    const int r = run_exact([&](const unsigned char* p, int n) { return dev.LoadFromCache(p, n); }, blob, len);
    return {r, testing::internal::GetCapturedStdout()};
}

// The group below already knows its two modules from the plant. A refused blob
// must leave it exactly so: otherwise every later analog response (with the
// plant's real count) is refused and the group stops updating.
TEST(RcRecord, RestoreTakesAWholeBlobOrNothing) {
    // A header takes 61 bytes and a module 19, and a blob is accepted when len - 61 equals 19
    // times the announced count. 99 bytes leave 38, which fits two modules but neither one (19)
    // nor three (57). Below 61 bytes the second trace line is not printed.
    const struct {
        const char* name;
        int len;
        unsigned char announced;
        int result;
        const char* out;
    } cases[] = {
        {"header only", 61, 0, 1, "rc data_len:61 vs 61\nrc channelLen 19 and 0 left:0\n"},
        {"one module", 80, 1, 1, "rc data_len:80 vs 61\nrc channelLen 19 and 1 left:19\n"},
        {"two modules", 99, 2, 1, "rc data_len:99 vs 61\nrc channelLen 19 and 2 left:38\n"},
        {"one byte short of a header", 60, 2, 0, "rc data_len:60 vs 61\n"},
        {"empty", 0, 0, 0, "rc data_len:0 vs 61\n"},
        {"negative length", -1, 0, 0, "rc data_len:-1 vs 61\n"},
        {"99 bytes announcing three modules", 99, 3, 0, "rc data_len:99 vs 61\nrc channelLen 19 and 3 left:38\n"},
        {"99 bytes announcing one module", 99, 1, 0, "rc data_len:99 vs 61\nrc channelLen 19 and 1 left:38\n"},
        {"a module cut short", 98, 2, 0, "rc data_len:98 vs 61\nrc channelLen 19 and 2 left:37\n"},
        {"a byte of trailer", 100, 2, 0, "rc data_len:100 vs 61\nrc channelLen 19 and 2 left:39\n"},
    };
    const std::vector<unsigned char> analog = hex_bytes("00 02 17 02 00 19 01 01 2C 00 1E 01 20 20");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        ScopedHostServices scope(host);
        auto dev = make_device(host);
        ASSERT_EQ(dev->parse41_41(analog.data(), 14), 14);
        const std::vector<unsigned char> before = image(*dev);
        const auto updated = dev->lastUpdate_;
        const std::vector<unsigned char> blob = stored_blob(c.len < 0 ? 0 : c.len, c.announced);

        const Restored r = restore(*dev, blob, c.len);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        if (c.result == 1) {
            EXPECT_EQ(dev->channels.size(), c.announced);
            EXPECT_EQ(image(*dev), blob);  // the stored data id included
            EXPECT_TRUE(dev->dataReady_);
            // With dataReady_ set, this text means an age of at most 60, so a restored record must
            // not read as timed out.
            EXPECT_EQ(aged::outcome([&] { return dev->Get_Value(0, ""); }), "数据未就绪");
        } else {
            EXPECT_EQ(image(*dev), before);
            EXPECT_FALSE(dev->dataReady_);
            EXPECT_EQ(dev->lastUpdate_, updated);
            // The plant's next analog response is still taken.
            EXPECT_EQ(dev->parse41_41(analog.data(), 14), 14);
        }
    }
}

TEST(RcRecord, RestoreByTextIsTheSameAsByBytes) {
    RecordingHost host;
    ScopedHostServices scope(host);
    auto dev = make_device(host);
    const std::vector<unsigned char> blob = stored_blob(80, 1);
    testing::internal::CaptureStdout();
    // Built from a range, the string carries its own length, so the 80 bytes arrive whole whatever
    // their values.
    EXPECT_EQ(dev->LoadFromCache(std::string(blob.begin(), blob.end())), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(image(*dev), blob);
}

}  // namespace
