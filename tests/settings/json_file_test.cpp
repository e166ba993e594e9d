// Reading a settings file, whatever it holds: the value, or one line naming the
// file and what is wrong with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "settings/json_file.h"
#include "tests/support/temp_dir.h"

namespace {

// Feeds settings text to the parser and real paths to the file reader, and checks that each input
// is either taken or refused with a reason. The parser cases are strings in memory; the reader
// cases use files made under temp_path(), a named pipe, a device and a folder. Both tests walk a
// table in which an empty expected message means success, so the returned flag is compared with
// that first and the message only after a refusal.
std::string temp_path(const std::string& name) { return testtmp::path("settings-" + name); }

// nested(2) gives "[[1]]". The depth limit is met exactly this way: nested(64) is taken and
// nested(65) is refused.
std::string nested(unsigned depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, TakesOneValueAndSaysWhyNot) {
    // Lines and columns count from 1: in {"a": 1} , the closing brace is column 8 and the stray
    // comma column 10.
    const struct {
        std::string text;
        const char* why;  // "" when it is taken
    } cases[] = {
        {R"({"a": 1} // a comment after it
)",
         ""},
        {"/* before */ {\"a\": [1, 2]}", ""},
        {"\xEF\xBB\xBF{}", ""},  // a byte-order mark, as some editors write
        {R"({"a": 1} , "history": "lost.db"})", "has text after the end of the JSON value (line 1, column 10)"},
        {R"({"a": 1, "a": 2})", "is not JSON (line 1, column 10: Duplicate key: 'a')"},
        {R"({"a": 1,})", "is not JSON (line 1, column 9: Missing '}' or object member name)"},
        {"{\"a\":\n [1 2]}", "is not JSON (line 2, column 5: "},
        {"", "is not JSON (line 1, column 1: "},
        {R"({"a": NaN})", "is not JSON (line 1, column 7: "},
        {nested(64), ""},
        {nested(65), "is nested more than 64 levels deep"},
        {R"({"deep": ")" + std::string(2000, '[') + R"("})", ""},  // inside a text
        {"// " + std::string(2000, '{') + "\n{}", ""},             // inside a comment
        {"/* " + std::string(2000, '[') + " */ []", ""},
        {std::string(100000, '['), "is nested more than 64 levels deep"},  // never closed
    };
    for (const auto& c : cases) {
        Json::Value v;
        std::string why;
        const bool ok = settings::parse_json(c.text, v, why);
        EXPECT_EQ(ok, *c.why == '\0') << c.text.substr(0, 60) << ": " << why;
        if (!ok) {
            // Only the start of the message is compared, so an entry may end where the parser's
            // own wording begins.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
            // A refusal must leave no half-read value behind.
            EXPECT_TRUE(v.isNull());
        }
    }
}

TEST(ReadJsonFile, RefusesWhatIsNoRegularFileOrTooLargeBeforeReadingIt) {
    const std::string good = temp_path("good.json");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // file is read.
    std::ofstream(good) << R"({"port": "/dev/ttyUSB0"})";
    const std::string large = temp_path("large.json");
    // 1 + 2000 + 1 = 2002 bytes of valid JSON, so only the size can be the reason for refusing it.
    std::ofstream(large) << "[" << std::string(2000, ' ') << "]";
    const std::string fifo = temp_path("fifo");
    ::unlink(fifo.c_str());
    // mkfifo fails on a name that exists, hence the unlink before it. Without the pipe its table
    // entry would test an absent file, so the test stops here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    settings::Limits small;
    small.maxBytes = 1024;
    const struct {
        std::string path;
        const char* error;  // "" when it is read
    } cases[] = {
        {good, ""},
        {large, "larger than 1024 bytes (2002 bytes)"},
        {fifo, "is not a regular file"},  // and opening it does not wait for a writer
        {"/dev/zero", "is not a regular file"},
        {testtmp::process_dir(), "is a folder, not a file"},
        {temp_path("absent.json"), "cannot read settings "},
    };
    for (const auto& c : cases) {
        Json::Value v;
        std::string error;
        const bool ok = settings::read_json_file(c.path, "settings", v, error, small);
        EXPECT_EQ(ok, *c.error == '\0') << c.path << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // Whatever the reason, the message must also name the path.
            EXPECT_NE(error.find(c.path), std::string::npos) << error;
        }
    }
    Json::Value v;
    std::string error;
    ASSERT_TRUE(settings::read_json_file(good, "settings", v, error));
    EXPECT_EQ(v["port"].asString(), "/dev/ttyUSB0");
    std::remove(good.c_str());
    std::remove(large.c_str());
    ::unlink(fifo.c_str());
}

}  // namespace
