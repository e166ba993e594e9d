// Reading a JSON settings file that a person wrote, or anybody: whatever the file
// holds, the result is a value or one line saying what is wrong with the file.
//
// Only a regular file is read (a device such as /dev/zero, a FIFO or a folder is
// refused before reading, and opening never waits); a file over the size limit is
// refused before reading; nesting beyond the depth limit is refused before
// parsing; text after the value, a key given twice, and anything the JSON reader
// throws are the file's fault. Comments are allowed.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

namespace settings {

struct Limits {
    std::size_t maxBytes = 1024 * 1024;
    unsigned maxDepth = 64;  // objects and lists inside one another
};

// Parses one JSON value; false with the reason, worded to follow the file's name:
// "is nested more than 64 levels deep", "is not JSON (line 2, column 5: Missing
// ',' or '}' in object declaration)", "has text after the end of the JSON value
// (line 1, column 40)".
bool parse_json(const std::string& text, Json::Value& out, std::string& why, const Limits& limits = Limits());

// The bytes of a regular file of at most limits.maxBytes; false with the reason
// ("is not a regular file", "is larger than 1 MB (41943040 bytes)", or the
// system's).
bool read_file(const std::string& path, std::string& out, std::string& why, const Limits& limits = Limits());

// Both, with the reason as one line about the file: "configuration site.json is not
// a regular file", "cannot read configuration site.json: No such file or directory".
bool read_json_file(const std::string& path, const std::string& what, Json::Value& out, std::string& error,
                    const Limits& limits = Limits());

}  // namespace settings
