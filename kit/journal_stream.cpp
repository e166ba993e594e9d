/*
 * Compares the file open on standard error with a device and inode pair from the environment, and
 * marks lines with a priority if they match. detect() stores the answer in a shared atomic flag,
 * false until then. write_line() formats through with_priority(), which reads that flag on each
 * call.
 */
#include "kit/journal_stream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace journal {

namespace {
std::atomic<bool> g_prefixing{false};
}

bool names_descriptor(const char* stream, int fd) {
    if (!stream || !*stream) return false;
    char* end = nullptr;
    const unsigned long long dev = std::strtoull(stream, &end, 10);
    // "8:1234" gives device 8 and inode 1234; "8", ":1234" and "8:12x" are refused.
    if (end == stream || *end != ':') return false;
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    if (end == inodeText || *end != '\0') return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Both must match, as inode numbers are unique only within one device.
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == inode;
}

void detect() { g_prefixing.store(names_descriptor(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)); }

bool prefixing() { return g_prefixing.load(); }

std::string with_priority(Priority priority, const std::string& text) {
    if (!prefixing()) return text;
    const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
    std::string out = prefix;
    for (char c : text) {
        out += c;
        // At Warning, "a\nb" becomes "<4>a\n<4>b".
        if (c == '\n') out += prefix;
    }
    return out;
}

void write_line(std::FILE* f, Priority priority, const std::string& text) {
    // One write of the whole line: the sinks of several plants share the stream.
    const std::string line = with_priority(priority, text) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

}  // namespace journal
