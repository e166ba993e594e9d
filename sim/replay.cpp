/*
 * Looks up each request frame in a recording and returns the recorded chunks with their delays;
 * SendQueue then holds chunks until they are due. One mutex guards the book and both counters,
 * while SendQueue has no lock of its own. Part::after counts from the request's arrival but
 * SendQueue::add wants an absolute time, so a caller has to add the two.
 */
#include "sim/replay.h"

#include <algorithm>

namespace sim {

// A speed of zero, below zero or NaN becomes 1.0, so answer() can divide by it.
Replay::Replay(const linerec::Recording& recording, double speed)
    : book_(recording), speed_(speed > 0 ? speed : 1.0), recorded_(book_.requests()) {}

std::vector<Replay::Part> Replay::answer(const std::string& requestFrame) {
    std::vector<Part> out;
    linerec::RequestKey key;
    std::string note;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        // An unreadable frame counts as a request and as unanswered, but raises no note.
        if (!linerec::request_key(requestFrame.data(), requestFrame.size(), key)) {
            ++unanswered_;
            return out;
        }
        const linerec::AnswerBook::Lookup found = book_.next(key);
        if (found.answer) {
            for (const linerec::AnswerPart& p : found.answer->parts) {
                // In seconds: at speed 2 a chunk recorded 0.5 s after the request is sent after
                // 0.25 s.
                const auto after = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(std::max(0.0, p.after) / speed_));
                out.push_back(Part{after, std::string(p.bytes.begin(), p.bytes.end())});
            }
            return out;
        }
        ++unanswered_;
        if (found.firstMiss)
            note = found.recorded == 0 ? "the recording holds no answer to " + key.text() + "; it gets none"
                                       : "the recording holds no more answers to " + key.text() + " (" +
                                             std::to_string(found.recorded) + " recorded); it gets none from now on";
    }
    // Called with the lock released, so the callback can call requests() without a deadlock.
    if (!note.empty() && on_note) on_note(note);
    return out;
}

std::size_t Replay::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t Replay::unanswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unanswered_;
}

void SendQueue::add(Clock::time_point due, std::string bytes) {
    // Mostly in order already: an answer's parts come in time order, and a later
    // request's answer after an earlier one's.
    auto at = queue_.end();
    while (at != queue_.begin() && std::prev(at)->first > due) --at;
    // Chunks due at the same instant keep the order in which they were added.
    queue_.insert(at, {due, std::move(bytes)});
}

long long SendQueue::waitNs(Clock::time_point now) const {
    if (queue_.empty()) return -1;
    const auto left = queue_.front().first - now;
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

bool SendQueue::takeDue(Clock::time_point now, std::string& out) {
    if (queue_.empty() || queue_.front().first > now) return false;
    out = std::move(queue_.front().second);
    queue_.pop_front();
    return true;
}

}  // namespace sim
