// The unit's side of a recording, as a replay plays it: each request the host
// wrote, and what the line brought back after it until the next request (an
// answer, garbage, a cut frame, an echo, or nothing at all), with its timing.
//
// Answers are kept by request (CID1, CID2 and INFO; the address and version are
// not looked at) and handed out in recorded order: the third AC analog request
// of a replay gets what followed the third AC analog request of the site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "frame/frame_codec.h"
#include "linerec/recording.h"

namespace linerec {

struct RequestKey {
    std::uint8_t cid1 = 0;
    std::uint8_t cid2 = 0;
    std::vector<std::uint8_t> info;

    bool operator<(const RequestKey& o) const {
        if (cid1 != o.cid1) return cid1 < o.cid1;
        if (cid2 != o.cid2) return cid2 < o.cid2;
        return info < o.info;
    }
    // "40/42 INFO 01", "41/42" without INFO.
    std::string text() const;
};

// The request in a frame ('~' up to the checksum, with or without '\r');
// false when the characters are no good frame.
bool request_key(const char* chars, std::size_t count, RequestKey& out);

struct AnswerPart {
    double after = 0;  // seconds after the request was written
    std::vector<std::uint8_t> bytes;
};

struct Answer {
    std::vector<AnswerPart> parts;  // empty: the unit stayed silent
    std::size_t line = 0;           // the request's line in the recording
    double at = 0;                  // when the request was written
};

class AnswerBook {
public:
    // The recording's chunks, or, for a recording whose chunks were left in its
    // file (scan_recording), the file itself: read a request's answers at a time
    // as they are asked for, so that memory stays flat in the file's size when
    // requests come in about the recorded order. Answers to requests passed over
    // on the way are remembered by where they stand in the file, not by their
    // bytes.
    explicit AnswerBook(const Recording& recording);

    // What to do with a request, answer or not.
    struct Lookup {
        const Answer* answer = nullptr;  // null: none left for this request
        // With no answer: true the first time this request finds none (the
        // moment to say so), false after.
        bool firstMiss = false;
        std::size_t recorded = 0;  // answers recorded for this request
    };
    // The answer handed out stays valid until the next call.
    Lookup next(const RequestKey& key);

    std::size_t requests() const { return total_; }
    std::size_t used() const { return used_; }
    // Every recorded answer has been handed out.
    bool usedUp() const { return used_ == total_; }
    // Bytes that came from the unit before the first request (not played).
    std::size_t bytesBeforeFirstRequest() const { return before_; }

private:
    // An answer in the file: the request's line and time, and the lines after
    // it up to the next request.
    struct Place {
        std::size_t line = 0;
        double at = 0;
        std::uint64_t begin = 0, end = 0;  // file offsets; begin >= end: no lines
        std::size_t beginLine = 0;
    };
    struct Queue {
        std::vector<Answer> answers;
        std::size_t next = 0;
        bool missTold = false;
        // From a file: the answers found so far and not handed out, and how many
        // the file holds.
        std::deque<Place> found;
        std::size_t recorded = 0;
    };
    Lookup fromFile(Queue& q);
    // Reads on in the file until one more answer is found; false at its end.
    bool scanOne();
    void finishOpen(std::uint64_t end);

    std::map<RequestKey, Queue> queues_;
    std::size_t total_ = 0;
    std::size_t used_ = 0;
    std::size_t before_ = 0;

    bool inFile_ = false;
    std::unique_ptr<ChunkReader> scan_, fetch_;
    std::unique_ptr<frame::Assembler> assembler_;
    bool scanEnded_ = false;
    bool open_ = false;  // a request found whose answer's end is not yet
    RequestKey openKey_;
    Place openPlace_;
    Answer current_;
};

}  // namespace linerec
