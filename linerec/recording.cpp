/*
 * Turns a line's traffic into a text recording and back. On the reading side, LineCheck judges one
 * line at a time and carries what spans lines: whether the header is over, which header keys were
 * seen, and the last time stamp. parse_recording feeds it lines cut from a text in memory, and
 * ChunkReader feeds it lines cut from a file block by block, so both accept the same files and
 * give the same reasons for a refused line. On the writing side, Recorder stamps chunks and notes
 * against a steady clock started in open(), and sends header, chunks and notes through put(),
 * which closes the file on the first failure. The two sides share the first line and the list of
 * configuration keys, so a change to either must suit both.
 */
#include "linerec/recording.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/writer.h>

#include "settings/json_file.h"
#include "settings/schema.h"

namespace linerec {

// The extern declaration in recording.h must be seen before this definition: a const at namespace
// scope would otherwise be local to this file, and other users of the name would not link.
const char kMagic[] = "# zemp line recording 1";

namespace {

// The first line without its version number. LineCheck::take uses it to tell a recording of
// another version from a file that is no recording at all, so it must stay a prefix of kMagic.
constexpr const char kFormatName[] = "# zemp line recording ";

// The configuration keys that decide what the master asks and how the answers
// are decoded: the plug-in's own, the unit's address and the line's timing.
// Paths (the port, the history) and every other setting stay out.
const char* const kRecordedKeys[] = {"acSetting", "dcSetting", "rcSetting",  "data_id",
                                     "address",   "baud",      "timeout_ms", "site"};

// Lower case only, to match hex_value, which refuses 'A' to 'F'.
const char kLowerHex[] = "0123456789abcdef";

std::string where(const std::string& path, std::size_t line) { return path + ":" + std::to_string(line) + ": "; }

// Upper-case digits give -1 like any other stranger; hex_fault looks at them again to name them in
// its message.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "12.345678": digits, a point, six digits.
bool parse_seconds(const std::string& text, double& out) {
    // The point may stand at index 1 to 10 and exactly six digits must follow. "12.345678" has its
    // point at 2 and a size of 9, which is 2 + 7. A sign, an exponent or a second point fails the
    // digit loop, so strtod sees plain decimals only.
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 10 || text.size() != dot + 7) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
    out = std::strtod(text.c_str(), nullptr);
    return true;
}

// The reason a chunk's hex is refused, or "" when it is good; the hex begins at
// column `column` of its line.
std::string hex_fault(const std::string& hex, std::size_t column, std::vector<std::uint8_t>& out) {
    if (hex.empty()) return "a chunk without bytes";
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (hex_value(hex[i]) >= 0) continue;
        if (hex[i] >= 'A' && hex[i] <= 'F') return "an upper-case hex digit at column " + std::to_string(column + i);
        return "'" + std::string(1, hex[i]) + "' is no hex digit";
    }
    // Checked after the digits, so that a stray character is reported as itself and not as an odd
    // count.
    if (hex.size() % 2 != 0) return "an odd number of hex digits";
    out.resize(hex.size() / 2);
    // The first digit of a pair is the high half: "7e" gives 7 << 4 | 14, which is 126. Both
    // digits are known to be good here, so hex_value cannot return -1.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return "";
}

// Makes text from a refused file fit for a one-line message: bytes outside printable ASCII become
// '?', one for each byte of a multi-byte character. Forty characters come back whole; a longer
// text is cut to forty and "..." added.
std::string printable(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (out.size() >= 40) return out + "...";
        const unsigned char u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    return out;
}

// A header line "# KEY VALUE" of one of the known keys; false for a note.
bool header_field(const std::string& line, std::string& key, std::string& value) {
    static const char* const kKeys[] = {"port", "baud", "started", "config"};
    if (line.size() < 3 || line[0] != '#' || line[1] != ' ') return false;
    // The search starts behind "# ", so the space found ends the key. In "# baud 9600" it is at
    // index 6: the key is the four characters from 2, the value all that follows index 6, further
    // spaces included. A key with no space after it has an empty value.
    const std::size_t space = line.find(' ', 2);
    const std::string k = line.substr(2, space == std::string::npos ? std::string::npos : space - 2);
    for (const char* known : kKeys) {
        if (k != known) continue;
        key = k;
        value = space == std::string::npos ? std::string() : line.substr(space + 1);
        return true;
    }
    return false;
}

}  // namespace

Json::Value recorded_config(const Json::Value& config) {
    Json::Value out(Json::objectValue);
    // Anything but an object, null included, gives an empty object, and Recorder::open then writes
    // no config line.
    if (!config.isObject()) return out;
    for (const char* key : kRecordedKeys)
        if (config.isMember(key)) out[key] = config[key];
    return out;
}

// The check of a recording's lines in order, one line at a time.
class LineCheck {
public:
    // A seek: the lines from there were checked before; the header is over.
    void resume() {
        // With the header over, "# port" and its like are plain notes. Clearing lastLine_ drops
        // the comparison with last_, which belongs to wherever the reader stood before: seeking
        // back from second 50 to second 10 would otherwise be refused as time running backwards.
        header_ = false;
        lastLine_ = 0;
    }
    // One line without its '\n', `number` from 1. False with the reason in
    // `error`; `isChunk` says whether `chunk` was filled.
    bool take(const std::string& path, const std::string& line, std::size_t number, Recording& out, Chunk& chunk,
              bool& isChunk, std::string& error);

private:
    // True until the first line that is neither the format line nor a "#" line.
    bool header_ = true;
    // Header keys already given, by slot: port, baud, started, config.
    bool seen_[4] = {};
    double last_ = 0;
    // The line that last_ came from, for the message; 0 means there is no earlier chunk to compare
    // with.
    std::size_t lastLine_ = 0;
};

// Expects the lines in file order, since the result depends on those before. Header values go to
// `out`, a chunk to `chunk`; a refused chunk line may leave `chunk` partly filled, so its content
// counts only when the call returns true with isChunk set.
bool LineCheck::take(const std::string& path, const std::string& line, std::size_t number, Recording& out, Chunk& chunk,
                     bool& isChunk, std::string& error) {
    isChunk = false;
    auto refuse = [&](const std::string& why) {
        error = where(path, number) + why;
        return false;
    };
    if (number == 1) {
        if (line == kMagic) return true;
        if (line.compare(0, sizeof kFormatName - 1, kFormatName) == 0)
            return refuse("a line recording of version \"" + printable(line.substr(sizeof kFormatName - 1)) +
                          "\"; this program reads version 1");
        return refuse("not a line recording: the first line is \"" + printable(line) + "\", not \"" + kMagic + "\"");
    }
    if (line.find('\r') != std::string::npos)
        return refuse("a carriage return in the line (the file was changed by an editor)");
    if (line.empty()) return refuse("an empty line");

    if (line[0] == '#') {
        std::string key, value;
        // An unknown key is passed over even within the header, so a mistyped "# prot" raises no
        // error and just leaves the port empty.
        if (!header_ || !header_field(line, key, value)) return true;  // a note
        std::size_t bad = 0;
        // The value begins at byte key.size() + 4 of the line, counted from 1: two for "# ", the
        // key, and one space. For "port" that is byte 8.
        if (!settings::valid_utf8(value, bad))
            return refuse("the " + key + " is not UTF-8 text (byte " + std::to_string(key.size() + 4 + bad) +
                          " of the line)");
        const int slot = key == "port" ? 0 : key == "baud" ? 1 : key == "started" ? 2 : 3;
        if (seen_[slot]) return refuse("\"" + key + "\" given twice");
        seen_[slot] = true;
        if (key == "port") {
            out.port = value;
        } else if (key == "started") {
            out.started = value;
        } else if (key == "baud") {
            // At most seven digits, so the number is 9999999 or less and fits an int without an
            // overflow check.
            if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos)
                return refuse("the baud rate \"" + printable(value) + "\" is no whole number");
            out.baud = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        } else {
            // Whatever the line holds (nesting without end, a key twice), one
            // reason and no exception.
            std::string why;
            if (!settings::parse_json(value, out.config, why) || !out.config.isObject())
                return refuse("the configuration is no JSON object" + (why.empty() ? "" : ": " + why));
            // Only what the recorder keeps: a listener, a broker, a file to
            // write and every other host setting come from the command line.
            for (const std::string& name : out.config.getMemberNames()) {
                bool kept = false;
                for (const char* k : kRecordedKeys) kept = kept || name == k;
                if (kept) continue;
                std::string list;
                for (const char* k : kRecordedKeys) list += std::string(list.empty() ? "" : ", ") + k;
                return refuse("the configuration holds \"" + printable(name) +
                              "\", which a recording does not keep (only " + list + ")");
            }
        }
        return true;
    }

    header_ = false;
    const char d = line[0];
    if (d != '>' && d != '<')
        return refuse(
            "a line that is no chunk and no note (a chunk is \"> SECONDS HEX\" or \"< SECONDS HEX\", a "
            "note begins with \"#\")");
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
    if (s1 != 1 || s2 == std::string::npos)
        return refuse("a chunk needs a direction, its seconds and its bytes, each after one space");
    // Hex follows the second space, so one more space, even at the end of the line, is a fourth
    // field.
    if (line.find(' ', s2 + 1) != std::string::npos) return refuse("more than three fields in a chunk");
    chunk.direction = static_cast<Direction>(d);
    chunk.line = number;
    const std::string seconds = line.substr(s1 + 1, s2 - s1 - 1);
    if (!parse_seconds(seconds, chunk.seconds))
        return refuse("the time stamp \"" + printable(seconds) + "\" is not SECONDS.MICROSECONDS");
    // Equal stamps are allowed: two chunks may fall within the same microsecond.
    if (lastLine_ != 0 && chunk.seconds < last_)
        return refuse("the time stamp " + seconds + " is earlier than that of line " + std::to_string(lastLine_));
    // s2 counts from 0 and columns from 1, so the hex begins at column s2 + 2. In "> 0.000412 7E"
    // the second space is at index 10, the hex at column 12, and the upper-case digit is reported
    // at column 13.
    const std::string fault = hex_fault(line.substr(s2 + 1), s2 + 2, chunk.bytes);
    if (!fault.empty()) return refuse(fault);
    // Set only once the whole line is accepted, so a refused chunk never becomes the mark for the
    // next one.
    last_ = chunk.seconds;
    lastLine_ = number;
    isChunk = true;
    return true;
}

bool read_recording(const std::string& path, Recording& out, std::string& error) {
    // A regular file only (a FIFO or a device such as /dev/zero is refused before
    // reading), and of a size a desk machine reads at once: days of a site's line.
    settings::Limits limits;
    limits.maxBytes = kMaxRecordingBytes;
    std::string text, why;
    if (!settings::read_file(path, text, why, limits)) {
        error = "cannot read the recording " + path + ": " + why;
        return false;
    }
    return parse_recording(path, text, out, error);
}

bool parse_recording(const std::string& path, const std::string& text, Recording& out, std::string& error) {
    // Drops whatever the caller's object held. After a failure `out` keeps the header and chunks
    // read up to the bad line, so it is of use only when true is returned.
    out = Recording{};
    out.path = path;
    if (text.empty()) {
        error = where(path, 1) + "empty: not a line recording";
        return false;
    }
    LineCheck check;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        ++number;
        const std::size_t end = text.find('\n', at);
        // Recorder ends its lines with a newline, so a rest without one is a line that was not
        // written to its end. It is refused even if it would pass as a chunk, since bytes may be
        // missing from it.
        if (end == std::string::npos) {
            error = where(path, number) + "cut short: the last line has no end";
            return false;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        Chunk c;
        bool isChunk = false;
        if (!check.take(path, line, number, out, c, isChunk, error)) return false;
        if (isChunk) out.chunks.push_back(std::move(c));
    }
    return true;
}

// ---- ChunkReader ----

struct ChunkReader::State {
    LineCheck check;
};

ChunkReader::ChunkReader() : state_(std::make_unique<State>()) {}

ChunkReader::~ChunkReader() { close(); }

void ChunkReader::close() {
    // May be called again at will: fd_ is -1 after the first time, and next() and seek() take that
    // as closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Can be used again on an open reader: the old file is closed and all reading state reset, the
// line check included, before the new one is opened.
bool ChunkReader::open(const std::string& path, Recording& header, std::string& error) {
    close();
    header = Recording{};
    header.path = path;
    path_ = path;
    *state_ = State{};
    buffer_.clear();
    at_ = 0;
    fileOffset_ = 0;
    number_ = 0;
    heldChunk_ = false;
    auto cannot = [&](const std::string& why) {
        error = "cannot read the recording " + path + ": " + why;
        close();
        return false;
    };
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return cannot(std::string("cannot be read: ") + std::strerror(errno));
    struct stat st {};
    // Asked of the open descriptor and not of the path, so the file checked is the one that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd_, &st) != 0) return cannot(std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return cannot(S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > kMaxRecordingBytes)
        return cannot("is larger than " + std::to_string(kMaxRecordingBytes >> 20) + " MB (" +
                      std::to_string(st.st_size) + " bytes)");
    if (st.st_size == 0) {
        error = where(path, 1) + "empty: not a line recording";
        close();
        return false;
    }
    // The header: every line up to the first chunk, which is held for next().
    for (;;) {
        std::string line;
        const Next n = nextLine(line, error);
        // A recording with a header and no chunks is good; next() then reports End at once.
        if (n == Next::End) return true;
        if (n == Next::Fault) {
            close();
            return false;
        }
        bool isChunk = false;
        if (!state_->check.take(path_, line, number_, header, held_, isChunk, error)) {
            close();
            return false;
        }
        // The chunk's start is kept in heldStart_ until next() hands it out, as chunkStart()
        // speaks of chunks handed out. position() already lies behind the held chunk, so seeking
        // there before the first next() would skip it.
        if (isChunk) {
            heldChunk_ = true;
            heldStart_ = lineStart_;
            return true;
        }
    }
}

ChunkReader::Next ChunkReader::nextLine(std::string& line, std::string& error) {
    lineStart_ = fileOffset_ + at_;
    // `searched` marks how far the buffer holds no newline, so that a long line arriving in many
    // blocks is not searched from its start each time. With 100 bytes buffered and at_ at 60, the
    // failed search sets it to 100; moving the rest down makes it 40, where the next block begins.
    for (std::size_t searched = at_;;) {
        const std::size_t nl = buffer_.find('\n', searched);
        if (nl != std::string::npos) {
            ++number_;
            line.assign(buffer_, at_, nl - at_);
            at_ = nl + 1;
            return Next::Line;
        }
        searched = buffer_.size();
        // Tested before more is read, which bounds the buffer at about the limit and one block,
        // however long a line runs.
        if (buffer_.size() - at_ > kMaxLineBytes) {
            error = where(path_, number_ + 1) + "a line longer than " + std::to_string(kMaxLineBytes >> 20) + " MB";
            return Next::Fault;
        }
        // Room for more: what is left of the buffer moves to its start.
        if (at_ > 0) {
            // fileOffset_ is the file position of buffer_[0], so it grows by what is erased. The
            // sum fileOffset_ + at_ stays the same, and with it position() and the lineStart_
            // taken above.
            buffer_.erase(0, at_);
            fileOffset_ += at_;
            searched -= at_;
            at_ = 0;
        }
        char block[65536];
        ssize_t n;
        do {
            n = ::read(fd_, block, sizeof block);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error = "cannot read the recording " + path_ + ": " + std::strerror(errno);
            return Next::Fault;
        }
        if (n == 0) {
            // The buffer is empty here only if the last line was complete; a rest means it lacks
            // its newline.
            if (buffer_.empty()) return Next::End;
            error = where(path_, number_ + 1) + "cut short: the last line has no end";
            return Next::Fault;
        }
        // The size was checked once in open(); a file still being written can grow past the limit
        // afterwards.
        if (fileOffset_ + buffer_.size() + static_cast<std::size_t>(n) > kMaxRecordingBytes) {
            error = "cannot read the recording " + path_ + ": is larger than " +
                    std::to_string(kMaxRecordingBytes >> 20) + " MB";
            return Next::Fault;
        }
        buffer_.append(block, static_cast<std::size_t>(n));
    }
}

ChunkReader::Next ChunkReader::next(Chunk& out, std::string& error) {
    // A closed reader, also one whose open() failed, reports End and not Fault, so the result of
    // open() has to be checked.
    if (fd_ < 0) return Next::End;
    if (heldChunk_) {
        heldChunk_ = false;
        chunkStart_ = heldStart_;
        out = std::move(held_);
        return Next::Chunk;
    }
    // Only there to satisfy take(): the header is over by now, so nothing is written to it.
    Recording ignored;
    for (;;) {
        std::string line;
        const Next n = nextLine(line, error);
        if (n != Next::Line) return n;
        bool isChunk = false;
        if (!state_->check.take(path_, line, number_, ignored, out, isChunk, error)) return Next::Fault;
        if (isChunk) {
            chunkStart_ = lineStart_;
            return Next::Chunk;
        }
    }
}

bool ChunkReader::seek(std::uint64_t offset, std::size_t line) {
    if (fd_ < 0 || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    buffer_.clear();
    at_ = 0;
    fileOffset_ = offset;
    number_ = line - 1;
    heldChunk_ = false;
    state_->check.resume();
    return true;
}

bool scan_recording(const std::string& path, Recording& out, std::string& error) {
    ChunkReader reader;
    if (!reader.open(path, out, error)) return false;
    // Reused for each chunk, so its byte buffer is too, and the chunks do not add up in memory.
    Chunk c;
    for (;;) {
        switch (reader.next(c, error)) {
            case ChunkReader::Next::Chunk:
            case ChunkReader::Next::Line: continue;
            case ChunkReader::Next::End: out.chunksInFile = true; return true;
            case ChunkReader::Next::Fault: return false;
        }
    }
}

// ---- Recorder ----

Recorder::~Recorder() { close(); }

bool Recorder::open(const std::string& path, const std::string& port, int baud, const Json::Value& config,
                    std::string& error) {
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = "cannot write the recording " + path + ": " + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    path_ = path;
    // Stamps count from here, before the header is written. The steady clock does not follow
    // changes of the system time, so stamps cannot run back, which the reader would refuse; the
    // wall clock below serves the "started" line alone.
    start_ = Clock::now();

    std::string started;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    char text[32];
    if (::gmtime_r(&now.tv_sec, &utc) && std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) > 0) {
        const int ms = static_cast<int>(now.tv_nsec / 1000000);
        // Three digits with leading zeros: 317 ms gives 3, then 31 % 10 = 1, then 7; 5 ms gives
        // "005".
        started = std::string(text) + "." + static_cast<char>('0' + ms / 100) + static_cast<char>('0' + ms / 10 % 10) +
                  static_cast<char>('0' + ms % 10) + "Z";
    }
    Json::StreamWriterBuilder json;
    // No indentation keeps the JSON on one line, as a header field must be.
    json["indentation"] = "";
    json["emitUTF8"] = true;
    std::string head = std::string(kMagic) + "\n";
    // A port named with a line break would end the header line: such a name is
    // written with its breaks as spaces (it is there for the person reading).
    std::string portText = port;
    for (char& c : portText)
        if (c == '\n' || c == '\r') c = ' ';
    if (!portText.empty()) head += "# port " + portText + "\n";
    if (baud > 0) head += "# baud " + std::to_string(baud) + "\n";
    if (!started.empty()) head += "# started " + started + "\n";
    const Json::Value kept = recorded_config(config);
    if (!kept.empty()) head += "# config " + Json::writeString(json, kept) + "\n";
    return put(head, error);
}

std::string Recorder::stamp() const {
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    char text[32];
    // The fraction is padded to the six digits parse_seconds demands: 71230 microseconds become
    // "0.071230".
    std::snprintf(text, sizeof text, "%lld.%06lld", us / 1000000, us % 1000000);
    return text;
}

bool Recorder::chunk(Direction direction, const std::uint8_t* bytes, std::size_t length, std::string& error) {
    if (fd_ < 0) {
        error = path_ + " is not open";
        return false;
    }
    // Nothing is written for an empty chunk, as the reader refuses a chunk without bytes.
    if (length == 0) return true;
    std::string line;
    line.reserve(20 + 2 * length);
    line += static_cast<char>(direction);
    line += ' ';
    line += stamp();
    line += ' ';
    for (std::size_t i = 0; i < length; ++i) {
        line += kLowerHex[bytes[i] >> 4];
        line += kLowerHex[bytes[i] & 0xF];
    }
    line += '\n';
    return put(line, error);
}

bool Recorder::note(const std::string& text, std::string& error) {
    if (fd_ < 0) {
        error = path_ + " is not open";
        return false;
    }
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r') c = ' ';
    // The stamp comes first, where header_field looks for a key. A note written before the first
    // chunk is thus never taken for a header line, even if its text begins with "port" or
    // "config".
    return put("# " + stamp() + " " + flat + "\n", error);
}

bool Recorder::put(const std::string& line, std::string& error) {
    std::size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line; the loop goes on with the rest, as another line
        // in between would spoil both.
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The reason is built before close(), which may change errno. A write of 0 bytes counts as
        // a failure, since trying again could loop forever.
        error = "cannot write the recording " + path_ + ": " + (n < 0 ? std::strerror(errno) : "nothing written");
        close();
        return false;
    }
    return true;
}

void Recorder::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace linerec
