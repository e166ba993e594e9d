// A recording of a line's traffic: every byte that crossed the line to the
// plant's monitoring unit, in each direction, as it crossed, with a monotonic
// time stamp. A text file, one line per chunk:
//
//   # zemp line recording 1
//   # port /dev/ttyUSB0
//   # baud 9600
//   # started 2026-05-04T08:15:02.317Z
//   # config {"acSetting":[{"data_id":11}],"data_id":1,"rcSetting":{}}
//   > 0.000412 7e3230303134303432453030323031464433420d
//   < 0.071230 7e32303031343030333037363031303230366530...
//   # 9.125000 lost: /dev/ttyUSB0: the port went away
//
// The first line names the format and its version. "#" lines before the first
// chunk are the header: the port, the baud rate, the wall-clock start (UTC) and
// the configuration the unit was polled with ("config": the keys that decide
// what is asked and how it is decoded, never paths or other settings: a reader
// refuses any other key in it); later "#"
// lines are notes (the line opened, lost) that readers pass over. A chunk is
// "> SECONDS HEX" for bytes written to the unit and "< SECONDS HEX" for bytes
// read from it: SECONDS since the recording began, with six decimals, never
// earlier than the chunk before; HEX the chunk's bytes in lower case, garbage,
// cut frames and carriage returns included. Every line ends in a newline.
//
// A reader refuses, with the line number and the reason, a file of another
// format or version, a line that is not one of these forms (as a hand edit
// leaves it: a carriage return, an empty line, upper-case digits, an odd digit,
// a time stamp going back) and a last line without its newline (a cut file).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace linerec {

// The first line of every recording.
extern const char kMagic[];
// The largest recording read: a default plant's line for about a day at a round a
// second, five days at the default interval. zemp-host and zemp-sim read it a
// line at a time (scan_recording, AnswerBook); read_recording holds it whole.
constexpr std::size_t kMaxRecordingBytes = std::size_t(256) << 20;

// The longest line read: a configuration of the largest size a configuration
// file may have, or a chunk of far more than a read of the line brings.
constexpr std::size_t kMaxLineBytes = std::size_t(4) << 20;

enum class Direction : char { ToUnit = '>', FromUnit = '<' };

struct Chunk {
    Direction direction = Direction::ToUnit;
    double seconds = 0;  // since the recording began
    std::vector<std::uint8_t> bytes;
    std::size_t line = 0;  // in the file, from 1
};

struct Recording {
    std::string path;
    std::string port;     // as configured; empty when not given
    int baud = 0;         // 0 when not given
    std::string started;  // RFC 3339, UTC
    Json::Value config;   // null when not given
    std::vector<Chunk> chunks;
    // The chunks were checked and left in the file (scan_recording): whoever
    // plays them reads them from there, a few at a time.
    bool chunksInFile = false;
};

// The keys of a configuration a recording keeps: what decides the requests and
// how the answers are decoded.
Json::Value recorded_config(const Json::Value& config);

// Reads and checks a whole recording, its chunks kept in `out`; false with
// "PATH:LINE: reason".
bool read_recording(const std::string& path, Recording& out, std::string& error);
// Checks a whole recording as read_recording does, keeping only its header:
// memory stays flat whatever the file's size; `out.chunksInFile` is set.
bool scan_recording(const std::string& path, Recording& out, std::string& error);
// The same over a text already read (`path` names it in messages).
bool parse_recording(const std::string& path, const std::string& text, Recording& out, std::string& error);

// Reads a recording's file a line at a time, checking every line as
// read_recording does, without keeping what it has handed out.
class ChunkReader {
public:
    ChunkReader();
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // Opens a regular file of at most kMaxRecordingBytes and reads its header
    // into `header`. False with the reason.
    bool open(const std::string& path, Recording& header, std::string& error);
    void close();

    enum class Next { Chunk, Line, End, Fault };  // Line: within the reader only
    // The next chunk (Chunk), the end of the file (End) or the reason the file
    // is refused (Fault, in `error`).
    Next next(Chunk& out, std::string& error);
    // Where the line of the chunk last handed out begins in the file.
    std::uint64_t chunkStart() const { return chunkStart_; }
    // Where the next line begins.
    std::uint64_t position() const { return fileOffset_ + at_; }
    // The number of the last line read.
    std::size_t lineNumber() const { return number_; }
    // Reads on from a line that begins at `offset` (a chunkStart() or
    // position() of before), whose number is `line`.
    bool seek(std::uint64_t offset, std::size_t line);

private:
    Next nextLine(std::string& line, std::string& error);

    struct State;
    std::unique_ptr<State> state_;
    std::string path_;
    int fd_ = -1;
    std::string buffer_;  // read from the file, from fileOffset_ on
    std::size_t at_ = 0;  // the next line's start in buffer_
    std::uint64_t fileOffset_ = 0;
    std::uint64_t lineStart_ = 0;
    std::uint64_t chunkStart_ = 0;
    std::size_t number_ = 0;
    Chunk held_;  // the first chunk, read with the header
    std::uint64_t heldStart_ = 0;
    bool heldChunk_ = false;
};

// Writes a recording as the line runs: each chunk is one line, handed to the
// file in one write as it happens, so that a crash loses nothing already seen.
class Recorder {
public:
    using Clock = std::chrono::steady_clock;

    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates (or empties) the file and writes the header; the recording's time
    // starts now. False with the reason.
    bool open(const std::string& path, const std::string& port, int baud, const Json::Value& config,
              std::string& error);
    bool isOpen() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // One chunk. False with the reason when the file cannot take it (it is then
    // closed: nothing more is written).
    bool chunk(Direction direction, const std::uint8_t* bytes, std::size_t length, std::string& error);
    // A note ("# SECONDS TEXT"); the same failure rule.
    bool note(const std::string& text, std::string& error);
    void close();

private:
    bool put(const std::string& line, std::string& error);
    std::string stamp() const;

    std::string path_;
    int fd_ = -1;
    Clock::time_point start_{};
};

}  // namespace linerec
