// A recorded unit: answers each request with what followed the same request
// (CID1, CID2, INFO) in a line recording, in recorded order per request, with
// the recorded timing of every chunk (garbage, cut frames, echoes and silences
// included), optionally faster. A request whose recorded answers are used up,
// or that was never recorded, gets nothing, as a silent unit; that is said once
// per request through `on_note`.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "linerec/answers.h"
#include "linerec/recording.h"

namespace sim {

class Replay {
public:
    using Clock = std::chrono::steady_clock;

    // `speed` > 0: 2 plays the recorded timing twice as fast.
    Replay(const linerec::Recording& recording, double speed);

    struct Part {
        Clock::duration after;  // from the request's arrival
        std::string bytes;
    };
    // What to send for a request frame ('~' ... with or without '\r'); empty for
    // silence. Any thread.
    std::vector<Part> answer(const std::string& requestFrame);

    // Told once per request that finds no answer (set before serving).
    std::function<void(const std::string&)> on_note;

    std::size_t requests() const;    // requests taken so far
    std::size_t unanswered() const;  // of them, those that found no recorded answer
    std::size_t recorded() const { return recorded_; }

private:
    mutable std::mutex mutex_;
    linerec::AnswerBook book_;
    double speed_;
    std::size_t recorded_;
    std::size_t requests_ = 0;
    std::size_t unanswered_ = 0;
};

// Chunks waiting for their time, in the order they are due; a server goes on
// reading requests while they wait.
class SendQueue {
public:
    using Clock = std::chrono::steady_clock;
    void add(Clock::time_point due, std::string bytes);
    bool empty() const { return queue_.empty(); }
    // Nanoseconds until the next chunk is due (0: now), -1 with none waiting.
    long long waitNs(Clock::time_point now) const;
    // The next chunk when it is due; false otherwise.
    bool takeDue(Clock::time_point now, std::string& out);
    void clear() { queue_.clear(); }

private:
    std::deque<std::pair<Clock::time_point, std::string>> queue_;
};

}  // namespace sim
