#include "line/recorded_line.h"

#include <algorithm>
#include <cstring>

namespace {

// Stale input is read off in at most this many reads before the line drops the
// rest itself: a line that never stops sending must not hold up the round.
constexpr int kMaxDrainReads = 64;

}  // namespace

// ---- RecordingLine ----

RecordingLine::RecordingLine(std::unique_ptr<Line> line, linerec::Recorder& writer,
                             std::function<void(const std::string&)> failed)
    : owned_(std::move(line)), line_(*owned_), writer_(writer), failed_(std::move(failed)) {}

void RecordingLine::stopped(const std::string& why) {
    if (failed_) failed_(why + "; the recording ends here");
    failed_ = nullptr;
}

void RecordingLine::chunk(linerec::Direction d, const unsigned char* bytes, std::size_t length) {
    std::string why;
    if (writer_.isOpen() && !writer_.chunk(d, bytes, length, why)) stopped(why);
}

void RecordingLine::note(const std::string& text) {
    std::string why;
    if (writer_.isOpen() && !writer_.note(text, why)) stopped(why);
}

bool RecordingLine::open(std::string& error) {
    pendingLoss_.clear();
    const bool ok = line_.open(error);
    note(ok ? "opened " + line_.path() : "cannot open: " + error);
    return ok;
}

void RecordingLine::close() {
    pendingLoss_.clear();
    if (line_.isOpen()) note("closed");
    line_.close();
}

void RecordingLine::discardInput() {
    if (!pendingLoss_.empty() || !line_.isOpen()) return;
    // What is waiting crossed the line too: read it off into the recording, then
    // let the line drop what is left.
    unsigned char buffer[512];
    for (int i = 0; i < kMaxDrainReads; ++i) {
        std::size_t got = 0;
        std::string error;
        const Read r = line_.read(buffer, sizeof buffer, got, 0, error);
        if (r == Read::Data) {
            chunk(linerec::Direction::FromUnit, buffer, got);
            continue;
        }
        if (r == Read::Lost) {
            // Told at the next write or read, where the poll loop looks for it.
            pendingLoss_ = error.empty() ? line_.path() + ": the line went away" : error;
            note("lost: " + pendingLoss_);
            return;
        }
        break;
    }
    line_.discardInput();
}

bool RecordingLine::write(const unsigned char* bytes, std::size_t length, std::string& error) {
    if (!pendingLoss_.empty()) {
        error = pendingLoss_;
        pendingLoss_.clear();
        return false;
    }
    chunk(linerec::Direction::ToUnit, bytes, length);
    if (line_.write(bytes, length, error)) return true;
    note("write failed: " + error);
    return false;
}

Line::Read RecordingLine::read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
                               std::string& error) {
    got = 0;
    if (!pendingLoss_.empty()) {
        error = pendingLoss_;
        pendingLoss_.clear();
        return Read::Lost;
    }
    const Read r = line_.read(buffer, capacity, got, timeoutMs, error);
    if (r == Read::Data) chunk(linerec::Direction::FromUnit, buffer, got);
    if (r == Read::Lost) note("lost: " + error);
    return r;
}

// ---- ReplayLine ----

ReplayLine::ReplayLine(const linerec::Recording& recording, std::function<void(const std::string&)> missed)
    : path_(recording.path), book_(recording), missedTold_(std::move(missed)) {}

bool ReplayLine::open(std::string&) {
    open_ = true;
    return true;
}

void ReplayLine::discardInput() {
    // Whatever is left of the answer came before the next request in the
    // recording: stale input by now.
    if (answer_) part_ = answer_->parts.size();
}

bool ReplayLine::write(const unsigned char* bytes, std::size_t length, std::string& error) {
    if (!open_) {
        error = path_ + " is not open";
        return false;
    }
    answer_ = nullptr;
    part_ = offset_ = 0;
    now_ = 0;
    linerec::RequestKey key;
    if (!linerec::request_key(reinterpret_cast<const char*>(bytes), length, key)) return true;
    const linerec::AnswerBook::Lookup found = book_.next(key);
    if (found.answer) {
        answer_ = found.answer;
        requestAt_ = answer_->at;
        return true;
    }
    missed_ = true;
    if (found.firstMiss && missedTold_) {
        missedTold_(found.recorded == 0 ? "the recording holds no answer to " + key.text()
                                        : "the recording holds no more answers to " + key.text() + " (" +
                                              std::to_string(found.recorded) + " recorded)");
    }
    return true;
}

Line::Read ReplayLine::read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
                            std::string& error) {
    got = 0;
    if (!open_) {
        error = path_ + " is not open";
        return Read::Lost;
    }
    const double wait = std::max(0, timeoutMs) / 1000.0;
    if (!answer_ || part_ >= answer_->parts.size() || answer_->parts[part_].after - now_ > wait) {
        now_ += wait;
        return Read::Timeout;
    }
    const linerec::AnswerPart& p = answer_->parts[part_];
    now_ = std::max(now_, p.after);
    got = std::min(capacity, p.bytes.size() - offset_);
    std::memcpy(buffer, p.bytes.data() + offset_, got);
    offset_ += got;
    if (offset_ == p.bytes.size()) {
        ++part_;
        offset_ = 0;
    }
    return Read::Data;
}
