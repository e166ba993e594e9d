// Lines that keep or play a recording of the traffic (linerec/recording.h).
//
// RecordingLine stands in front of the real line and writes every byte that
// crosses it to the recording: each write to the unit and each read from it as
// one chunk, what is dropped as stale input too (read off first), and notes when
// the line is opened, cannot be opened or is lost. The line itself behaves as
// without it; a recording that cannot be written any more is told once and ends,
// the polling goes on.
//
// ReplayLine is no line at all: it answers each request the master writes with
// what followed the same request in a recording, without waiting. Time is the
// recording's: an answer's bytes come when their recorded delay falls within the
// wait the reader asked for, and a wait with nothing due is a time-out at once.
// It is played out when every recorded answer was handed out, or when a request
// finds none left (the master would only repeat itself from there).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "line/line.h"
#include "linerec/answers.h"
#include "linerec/recording.h"

class RecordingLine : public Line {
public:
    // The line it stands in front of is its own from then on; `failed` is told
    // once, with the reason, when the recording stops.
    RecordingLine(std::unique_ptr<Line> line, linerec::Recorder& writer,
                  std::function<void(const std::string&)> failed);

    const std::string& path() const override { return line_.path(); }
    // A loss found while stale input was read off is told by the next write or
    // read, as the line itself would; until then the line counts as open.
    bool isOpen() const override { return !pendingLoss_.empty() || line_.isOpen(); }
    bool open(std::string& error) override;
    void close() override;
    void discardInput() override;
    bool write(const unsigned char* bytes, std::size_t length, std::string& error) override;
    Read read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
              std::string& error) override;

private:
    void chunk(linerec::Direction d, const unsigned char* bytes, std::size_t length);
    void note(const std::string& text);
    void stopped(const std::string& why);

    std::unique_ptr<Line> owned_;
    Line& line_;
    linerec::Recorder& writer_;
    std::function<void(const std::string&)> failed_;
    std::string pendingLoss_;  // the line was lost while stale input was read off
};

class ReplayLine : public Line {
public:
    // `missed` is told once per request that finds no answer left, with a line
    // that says so.
    ReplayLine(const linerec::Recording& recording, std::function<void(const std::string&)> missed);

    const std::string& path() const override { return path_; }
    bool isOpen() const override { return open_; }
    bool open(std::string& error) override;
    void close() override { open_ = false; }
    void discardInput() override;
    bool write(const unsigned char* bytes, std::size_t length, std::string& error) override;
    Read read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
              std::string& error) override;
    bool finished() const override { return book_.usedUp() || missed_; }

    // The recording's own time now, in seconds since it began: the request being
    // answered plus the time that passed on the line since.
    double recordedSeconds() const { return requestAt_ + now_; }

private:
    std::string path_;
    linerec::AnswerBook book_;
    std::function<void(const std::string&)> missedTold_;
    bool open_ = false;
    bool missed_ = false;
    const linerec::Answer* answer_ = nullptr;
    std::size_t part_ = 0;    // the next part of the answer
    std::size_t offset_ = 0;  // bytes of that part already read
    double now_ = 0;          // seconds since the request was written
    double requestAt_ = 0;    // the recorded time of that request
};
