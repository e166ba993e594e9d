// Line recordings: what the writer puts down reads back byte for byte and in
// order; a file that is cut, changed by hand or of another format is refused
// with its line; the answers a replay plays are the ones that followed each
// request, in order, silences included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/frame_codec.h"
#include "linerec/answers.h"
#include "linerec/recording.h"
#include "tests/support/temp_dir.h"

namespace {

std::string temp_path(const std::string& name) { return testtmp::path(name); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

std::string hex_of(const std::string& s) {
    return frame::to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The last four digits are the two's complement of the sum of the ASCII codes between the ~ and
// them: 0x10000 - 0x2C5 = 0xFD3B here, and 0x10000 - 0x24E = 0xFDB2 in kRcAnalog. A change to a
// digit of a frame needs a new sum.
const std::string kAcAnalog = "~20014042E00201FD3B\r";  // 40/42 INFO 01
const std::string kRcAnalog = "~200141420000FDB2\r";    // 41/42

TEST(LineRecording, WhatIsWrittenReadsBackInOrderWithItsHeader) {
    const std::string path = temp_path("recording-roundtrip");
    Json::Value config;
    config["acSetting"][0]["data_id"] = 11;
    config["rcSetting"] = Json::objectValue;
    config["address"] = 3;
    config["history"] = "/var/lib/zemp/history.db";  // a path of the site: not kept
    config["port"] = "/dev/ttyUSB0";
    config["mqtt"]["password"] = "secret";  // no setting of the line: not kept
    // Garbage, a cut frame and every byte value, as they crossed.
    std::string every;
    // The 256 values include NUL, line feed, carriage return and the characters that mark lines of
    // the recording, so the test fails if the bytes go into the text unencoded or through a C
    // string.
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    const std::vector<std::pair<linerec::Direction, std::string>> sent = {
        {linerec::Direction::ToUnit, kAcAnalog},
        {linerec::Direction::FromUnit, "\x55\xAA~2001"},
        {linerec::Direction::FromUnit, every},
        {linerec::Direction::ToUnit, kRcAnalog},
    };
    {
        linerec::Recorder w;
        std::string error;
        ASSERT_TRUE(w.open(path, "/dev/ttyUSB0", 19200, config, error)) << error;
        for (const auto& s : sent) {
            const std::vector<std::uint8_t> b = bytes_of(s.second);
            ASSERT_TRUE(w.chunk(s.first, b.data(), b.size(), error)) << error;
            if (s.first == linerec::Direction::FromUnit) {
                // A line feed inside a note must not start a line that reads as a chunk. Two notes
                // are written beside four chunks, and the count of four below shows that neither
                // was taken for data.
                ASSERT_TRUE(w.note("a note\nover two lines", error));
            }
        }
    }
    linerec::Recording r;
    std::string error;
    ASSERT_TRUE(linerec::read_recording(path, r, error)) << error << "\n" << slurp(path);
    EXPECT_EQ(r.port, "/dev/ttyUSB0");
    EXPECT_EQ(r.baud, 19200);
    EXPECT_EQ(r.started.size(), 24u) << r.started;  // 2026-05-04T08:15:02.317Z
    EXPECT_EQ(r.config["address"].asInt(), 3);
    EXPECT_EQ(r.config["acSetting"][0]["data_id"].asInt(), 11);
    for (const char* gone : {"history", "port", "mqtt"}) EXPECT_FALSE(r.config.isMember(gone)) << gone;
    ASSERT_EQ(r.chunks.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(r.chunks[i].direction, sent[i].first) << i;
        EXPECT_EQ(r.chunks[i].bytes, bytes_of(sent[i].second)) << i;
        if (i > 0) {
            // Equal times are allowed, since two chunks written in quick succession can fall into
            // the same microsecond.
            EXPECT_GE(r.chunks[i].seconds, r.chunks[i - 1].seconds) << i;
        }
    }
}

TEST(LineRecording, AFileCutChangedByHandOrOfAnotherFormatIsRefusedWithItsLine) {
    const std::string head = std::string(linerec::kMagic) + "\n# port /dev/ttyUSB0\n# baud 9600\n";
    const std::string good = "> 0.000100 " + hex_of(kAcAnalog) + "\n< 0.050000 7e32300d\n";
    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* reason;
    };
    const Case cases[] = {
        {"an empty file", "", 1, "empty"},
        {"a configuration file", "{\"rcSetting\": {}}\n", 1, "not a line recording"},
        {"a later version", "# zemp line recording 2\n" + good, 1, "version \"2\""},
        {"cut in its last line", head + good + "< 0.06", 6, "cut short"},
        {"saved with carriage returns", head + "> 0.000100 7e32\r\n", 4, "carriage return"},
        {"an empty line", head + good + "\n< 0.070000 0d\n", 6, "empty line"},
        {"upper-case digits", head + "< 0.000100 7E32\n", 4, "upper-case hex digit at column 13"},
        {"an odd digit", head + "< 0.000100 7e3\n", 4, "odd number of hex digits"},
        {"no bytes", head + "< 0.000100 \n", 4, "without bytes"},
        {"a direction unknown", head + "= 0.000100 7e32\n", 4, "no chunk and no note"},
        {"tabs between the fields", head + ">\t0.000100\t7e32\n", 4, "each after one space"},
        {"a fourth field", head + "> 0.000100 7e32 0d\n", 4, "more than three fields"},
        {"milliseconds only", head + "> 0.001 7e32\n", 4, "not SECONDS.MICROSECONDS"},
        {"time going back", head + good + "> 0.040000 7e32\n", 6, "earlier than that of line 5"},
        {"the baud rate twice", head + "# baud 4800\n" + good, 4, "\"baud\" given twice"},
        {"a configuration that is no JSON", head + "# config {acSetting\n" + good, 4, "no JSON object"},
        {"a configuration nested past any depth",
         head + "# config {\"x\":" + std::string(1001, '[') + std::string(1001, ']') + "}\n" + good, 4,
         "nested more than 64 levels deep"},
        {"a configuration with a key twice", head + "# config {\"baud\": 1, \"baud\": 2}\n" + good, 4,
         "no JSON object"},
        // A header may describe the line and the plant, and nothing the host
        // would open: a listener, a broker, a file to write.
        {"a configuration naming a listener",
         head + "# config {\"baud\": 9600, \"metrics_listen\": \"0.0.0.0:9\"}\n" + good, 4,
         "holds \"metrics_listen\", which a recording does not keep (only acSetting, dcSetting"},
        {"a configuration naming a broker", head + "# config {\"mqtt\": {\"broker\": \"10.0.0.1:1883\"}}\n" + good, 4,
         "holds \"mqtt\""},
        {"a port that is not UTF-8", std::string(linerec::kMagic) + "\n# port /dev/tty\xff\n" + good, 2,
         "the port is not UTF-8 text (byte 16 of the line)"},
        {"a configuration naming the history", head + "# config {\"history\": \"/tmp/x.db\"}\n" + good, 4,
         "holds \"history\""},
    };
    const std::string file = temp_path("refused.rec");
    for (const Case& c : cases) {
        linerec::Recording r;
        std::string error;
        EXPECT_FALSE(linerec::parse_recording("site.rec", c.text, r, error)) << c.what;
        const std::string at = "site.rec:" + std::to_string(c.line) + ": ";
        EXPECT_EQ(error.compare(0, at.size(), at), 0) << c.what << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
        // Read from its file a line at a time, the same refusal.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        std::string streamed;
        EXPECT_FALSE(linerec::scan_recording(file, r, streamed)) << c.what;
        EXPECT_EQ(streamed, file + error.substr(std::string("site.rec").size())) << c.what;
    }
    ::unlink(file.c_str());
    // Notes may stand anywhere, even with what looks like a header key.
    linerec::Recording r;
    std::string error;
    EXPECT_TRUE(linerec::parse_recording("site.rec", head + good + "# baud 4800\n# 0.060000 lost\n", r, error))
        << error;
    EXPECT_EQ(r.baud, 9600);
    EXPECT_EQ(r.chunks.size(), 2u);
}

TEST(LineRecording, OnlyARegularFileIsRead) {
    // A device that never ends and a FIFO nobody writes to: refused before reading,
    // at once.
    const std::string fifo = temp_path("fifo.rec");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {"/dev/zero", "not a regular file"}, {fifo, "not a regular file"}, {"/", "is a folder"}};
    for (const auto& [path, reason] : cases) {
        linerec::Recording r;
        std::string error;
        EXPECT_FALSE(linerec::read_recording(path, r, error)) << path;
        EXPECT_EQ(error.rfind("cannot read the recording " + path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        std::string streamed;
        EXPECT_FALSE(linerec::scan_recording(path, r, streamed)) << path;
        EXPECT_EQ(streamed, error);
    }
    ::unlink(fifo.c_str());
}

// A recording from chunks written as "> SECONDS TEXT" (bytes as text) lines.
linerec::Recording recording(const std::vector<std::tuple<char, double, std::string>>& chunks) {
    linerec::Recording r;
    std::size_t line = 10;
    for (const auto& c : chunks) {
        linerec::Chunk k;
        // The cast works because the values of Direction are the characters that mark the lines,
        // '>' and '<'.
        k.direction = static_cast<linerec::Direction>(std::get<0>(c));
        k.seconds = std::get<1>(c);
        k.bytes = bytes_of(std::get<2>(c));
        k.line = line++;
        r.chunks.push_back(k);
    }
    return r;
}

std::string joined(const linerec::Answer& a) {
    std::string s;
    for (const linerec::AnswerPart& p : a.parts) s.append(p.bytes.begin(), p.bytes.end());
    return s;
}

TEST(AnswerBook, EachRequestGetsWhatFollowedItInRecordedOrder) {
    linerec::RequestKey ac, rc;
    ASSERT_TRUE(linerec::request_key(kAcAnalog.data(), kAcAnalog.size(), ac));
    ASSERT_TRUE(linerec::request_key(kRcAnalog.data(), kRcAnalog.size(), rc));
    // The first request is written in two pieces; the second round's AC request
    // gets silence; the third's garbage in two parts, before the next request.
    linerec::AnswerBook book(recording({
        {'<', 0.0, "stale"},
        {'>', 1.0, kAcAnalog.substr(0, 5)},
        {'>', 1.001, kAcAnalog.substr(5)},
        {'<', 1.05, "first"},
        {'>', 1.1, kRcAnalog},
        {'<', 1.2, "rc answer"},
        {'>', 6.0, kAcAnalog},
        {'>', 7.0, kAcAnalog},
        {'<', 7.25, "gar"},
        {'<', 7.5, "bage"},
    }));
    // Five '>' chunks make four requests, because the two pieces of the first frame count as one.
    EXPECT_EQ(book.requests(), 4u);
    EXPECT_EQ(book.bytesBeforeFirstRequest(), 5u);

    auto a = book.next(ac);
    ASSERT_TRUE(a.answer);
    EXPECT_EQ(joined(*a.answer), "first");
    // 1.05 - 1.001 = 0.049; measured from the first piece it would be 0.05. The tolerance covers
    // the rounding of the decimal times in binary and is far below that difference.
    EXPECT_NEAR(a.answer->parts.at(0).after, 0.049, 1e-9);  // from the write that ended the request
    a = book.next(ac);
    ASSERT_TRUE(a.answer);
    EXPECT_TRUE(a.answer->parts.empty());  // the silence is an answer too
    a = book.next(ac);
    ASSERT_TRUE(a.answer);
    ASSERT_EQ(a.answer->parts.size(), 2u);
    // Both parts are timed from the request at 7.0, not from each other: 7.5 - 7.0 = 0.5, where
    // the gap between the parts is 0.25.
    EXPECT_NEAR(a.answer->parts[1].after, 0.5, 1e-9);
    EXPECT_EQ(joined(*a.answer), "garbage");
    EXPECT_FALSE(book.usedUp());
    // Answers are queued per request key: the three AC answers are gone, yet the rectifier's,
    // recorded between them, is still waiting. Taking it empties the book.
    EXPECT_EQ(joined(*book.next(rc).answer), "rc answer");
    EXPECT_TRUE(book.usedUp());

    // Out of answers: nothing, and the first time says so.
    const auto out = book.next(ac);
    EXPECT_FALSE(out.answer);
    EXPECT_TRUE(out.firstMiss);
    EXPECT_EQ(out.recorded, 3u);
    EXPECT_FALSE(book.next(ac).firstMiss);
    // A request never recorded (another INFO) is told once too.
    linerec::RequestKey other = ac;
    // The INFO is part of the key, so this is a new request with a first miss of its own, although
    // the same command with INFO 01 was already told as missing.
    other.info = {0xFF};
    EXPECT_TRUE(book.next(other).firstMiss);
    EXPECT_FALSE(book.next(other).firstMiss);
    EXPECT_EQ(other.text(), "40/42 INFO FF");
}

// A recording read from its file as the replay asks (the chunks left there)
// answers every lookup as the same recording read whole, whatever order the
// requests come in: noise before the first request, a request cut over two
// writes, two requests in one write, notes among the chunks, a long silence.
TEST(AnswerBook, FromTheFileAnswersAsFromMemory) {
    linerec::RequestKey ac, rc, other;
    ASSERT_TRUE(linerec::request_key(kAcAnalog.data(), kAcAnalog.size(), ac));
    ASSERT_TRUE(linerec::request_key(kRcAnalog.data(), kRcAnalog.size(), rc));
    other = ac;
    other.info = {0xFF};
    const std::string text =
        std::string(linerec::kMagic) + "\n# port /dev/ttyUSB0\n# baud 9600\n" + "< 0.000010 " + hex_of("stale") + "\n" +
        "> 1.000000 " + hex_of(kAcAnalog.substr(0, 5)) + "\n" + "> 1.001000 " + hex_of(kAcAnalog.substr(5)) + "\n" +
        "< 1.050000 " + hex_of("first") + "\n" + "# 1.060000 a note among the chunks\n" + "< 1.070000 " +
        hex_of(" more") + "\n" + "> 1.100000 " + hex_of(kRcAnalog + kAcAnalog) + "\n" + "< 1.200000 " +
        hex_of("after both") + "\n" + "> 6.000000 " + hex_of(kRcAnalog) + "\n" + "> 7.000000 " + hex_of(kAcAnalog) +
        "\n" + "< 7.250000 " + hex_of("gar") + "\n" + "< 7.500000 " + hex_of("bage") + "\n";
    const std::string path = temp_path("book.rec");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    linerec::Recording whole, scanned;
    std::string error;
    ASSERT_TRUE(linerec::parse_recording(path, text, whole, error)) << error;
    ASSERT_TRUE(linerec::scan_recording(path, scanned, error)) << error;
    EXPECT_TRUE(scanned.chunks.empty());
    EXPECT_EQ(scanned.baud, 9600);
    EXPECT_EQ(scanned.port, "/dev/ttyUSB0");

    const std::vector<std::vector<linerec::RequestKey>> orders = {
        {ac, rc, ac, rc, ac, ac, rc, other, other},
        {rc, rc, rc, ac, ac, ac, ac, other},  // the RC requests first: the AC answers wait by place
        {other, ac, ac, ac, ac, rc},
    };
    for (std::size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE("order " + std::to_string(o));
        linerec::AnswerBook memory(whole), file(scanned);
        EXPECT_EQ(file.requests(), memory.requests());
        EXPECT_EQ(file.bytesBeforeFirstRequest(), memory.bytesBeforeFirstRequest());
        for (std::size_t i = 0; i < orders[o].size(); ++i) {
            SCOPED_TRACE("lookup " + std::to_string(i) + " " + orders[o][i].text());
            const auto m = memory.next(orders[o][i]);
            const auto f = file.next(orders[o][i]);
            ASSERT_EQ(f.answer != nullptr, m.answer != nullptr);
            EXPECT_EQ(f.firstMiss, m.firstMiss);
            EXPECT_EQ(f.recorded, m.recorded);
            if (!m.answer) continue;
            EXPECT_EQ(f.answer->line, m.answer->line);
            EXPECT_DOUBLE_EQ(f.answer->at, m.answer->at);
            ASSERT_EQ(f.answer->parts.size(), m.answer->parts.size());
            for (std::size_t k = 0; k < m.answer->parts.size(); ++k) {
                EXPECT_EQ(f.answer->parts[k].bytes, m.answer->parts[k].bytes);
                EXPECT_NEAR(f.answer->parts[k].after, m.answer->parts[k].after, 1e-9);
            }
            EXPECT_EQ(file.usedUp(), memory.usedUp());
        }
    }
    ::unlink(path.c_str());
}

}  // namespace
