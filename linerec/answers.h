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
#include <map>
#include <string>
#include <vector>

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
    explicit AnswerBook(const Recording& recording);

    // What to do with a request, answer or not.
    struct Lookup {
        const Answer* answer = nullptr;  // null: none left for this request
        // With no answer: true the first time this request finds none (the
        // moment to say so), false after.
        bool firstMiss = false;
        std::size_t recorded = 0;  // answers recorded for this request
    };
    Lookup next(const RequestKey& key);

    std::size_t requests() const { return total_; }
    std::size_t used() const { return used_; }
    // Every recorded answer has been handed out.
    bool usedUp() const { return used_ == total_; }
    // Bytes that came from the unit before the first request (not played).
    std::size_t bytesBeforeFirstRequest() const { return before_; }

private:
    struct Queue {
        std::vector<Answer> answers;
        std::size_t next = 0;
        bool missTold = false;
    };
    std::map<RequestKey, Queue> queues_;
    std::size_t total_ = 0;
    std::size_t used_ = 0;
    std::size_t before_ = 0;
};

}  // namespace linerec
