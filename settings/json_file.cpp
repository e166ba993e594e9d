/*
 * Reads JSON files under limits on size and nesting and puts a failure into words. read_json_file
 * has read_bounded fetch the bytes, then hands them to parse_json, which checks the depth before
 * jsoncpp sees the text; read_file and parse_json offer the two halves on their own. Most failure
 * texts are phrases meant to follow a file's name, such as "is not JSON", and read_json_file puts
 * that name in front. No state is kept between calls.
 */
#include "settings/json_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

namespace settings {

namespace {

// How deeply objects and lists nest, counted over the text itself (strings and
// comments skipped), so that the reader never recurses that deep.
bool nesting_within(const std::string& text, unsigned limit) {
    unsigned depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            // Brackets inside a string do not count. A backslash skips the next character, so an
            // escaped quote does not end the string; without a closing quote the scan runs to the
            // end of the text and leaves the error to the reader.
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            // end is at the '*' and end + 1 at the '/', which the loop's own ++i then passes.
            i = end == std::string::npos ? n : end + 1;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// jsoncpp's report ("* Line 2, Column 5\n  Missing ',' ...\n* Line ...") as its
// first error on one line: "line 2, column 5: Missing ','...".
std::string first_error(const std::string& report) {
    std::istringstream in(report);
    std::string where, what;
    for (std::string line; std::getline(in, line);) {
        const std::size_t b = line.find_first_not_of(" *");
        if (b == std::string::npos) continue;
        line = line.substr(b);
        if (where.empty() && line.rfind("Line ", 0) == 0) {
            where = "l" + line.substr(1);
            const std::size_t col = where.find(", Column ");
            if (col != std::string::npos) where.replace(col, 9, ", column ");
        } else if (what.empty()) {
            what = line;
            break;
        }
    }
    if (where.empty()) return what;
    return what.empty() ? where : where + ": " + what;
}

std::string megabytes(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MB";
    return std::to_string(bytes) + " bytes";
}

// System means a call failed and why holds its error text; Content means the file was opened but
// is unfit, and why is a phrase to follow its name. The callers word the two differently.
enum class ReadFault { None, System, Content };

ReadFault read_bounded(const std::string& path, std::string& out, std::string& why, const Limits& limits) {
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return ReadFault::System;
    }
    // Closes the descriptor on each return below. why is filled before that, so close() cannot
    // change the errno it reports.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor, not the path, so type and size belong to the very file that is
    // read.
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return ReadFault::System;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file";
        return ReadFault::Content;
    }
    const auto tooLarge = [&](std::size_t size) {
        why = "is larger than " + megabytes(limits.maxBytes) + " (" + std::to_string(size) + " bytes)";
        return ReadFault::Content;
    };
    if (static_cast<unsigned long long>(st.st_size) > limits.maxBytes)
        return tooLarge(static_cast<std::size_t>(st.st_size));
    // Room for the file as it is and one byte, to see it end; the file may grow
    // while it is read: the room grows too, never past the limit and one byte.
    out.assign(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // A full buffer does not mean the end of the file; only a read of 0 does. With maxBytes
        // 100 and a 40-byte file that keeps growing, the room goes 41, 82, 101, and 101 bytes read
        // prove the file too large.
        if (got == out.size()) {
            if (out.size() > limits.maxBytes) break;
            out.resize(std::min(limits.maxBytes + 1, out.size() * 2));
        }
        const ssize_t n = ::read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return ReadFault::System;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limits.maxBytes) return tooLarge(got);
    out.resize(got);
    return ReadFault::None;
}

}  // namespace

bool parse_json(const std::string& text, Json::Value& out, std::string& why, const Limits& limits) {
    out = Json::Value();
    if (!nesting_within(text, limits.maxDepth)) {
        why = "is nested more than " + std::to_string(limits.maxDepth) + " levels deep";
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    // A repeated key is an error, instead of the last one silently winning.
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    builder["allowSpecialFloats"] = false;
    builder["allowTrailingCommas"] = false;
    builder["skipBom"] = true;  // an editor that writes one
    builder["allowSingleQuotes"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    // Set above maxDepth, so text nested too deep meets the check above and its message first;
    // past its own limit jsoncpp throws, which the handlers below turn into a failure.
    builder["stackLimit"] = static_cast<int>(limits.maxDepth) + 8;
    std::string report;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (reader->parse(text.data(), text.data() + text.size(), &out, &report)) return true;
    } catch (const std::exception& e) {
        out = Json::Value();
        why = std::string("is not JSON (") + e.what() + ")";
        return false;
    } catch (...) {
        out = Json::Value();
        why = "is not JSON";
        return false;
    }
    // The reader may have filled in part of the value before it failed; the caller gets null
    // instead.
    out = Json::Value();
    std::string first = first_error(report);
    const std::size_t extra = first.find("Extra non-whitespace after JSON value.");
    if (extra != std::string::npos) {
        first.erase(extra);
        while (!first.empty() && (first.back() == ' ' || first.back() == ':')) first.pop_back();
        why = "has text after the end of the JSON value" + (first.empty() ? std::string() : " (" + first + ")");
    } else {
        why = "is not JSON" + (first.empty() ? std::string() : " (" + first + ")");
    }
    return false;
}

// out is the file's text only when true is returned; after a failed read it can still hold the
// zero-filled room.
bool read_file(const std::string& path, std::string& out, std::string& why, const Limits& limits) {
    const ReadFault f = read_bounded(path, out, why, limits);
    if (f == ReadFault::System) why = "cannot be read: " + why;
    return f == ReadFault::None;
}

// When the read fails, out stays as it was; when the parse fails, it is null.
bool read_json_file(const std::string& path, const std::string& what, Json::Value& out, std::string& error,
                    const Limits& limits) {
    std::string text, why;
    switch (read_bounded(path, text, why, limits)) {
        case ReadFault::System: error = "cannot read " + what + " " + path + ": " + why; return false;
        case ReadFault::Content: error = what + " " + path + " " + why; return false;
        case ReadFault::None: break;
    }
    if (!parse_json(text, out, why, limits)) {
        error = what + " " + path + " " + why;
        return false;
    }
    return true;
}

}  // namespace settings
