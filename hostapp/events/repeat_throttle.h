// Holds back a line for a person that repeats: shown the first time, then at most
// once per period, and then with the number of times it came in between. A plant
// that fails the same way every round fills no screen, and nothing is hidden: the
// count says how often it happened.
#pragma once

#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace hostapp {

class RepeatThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatThrottle(Clock::duration period = std::chrono::seconds(60)) : period_(period) {}

    // Empty: hold the line (known by `key`) back. Otherwise what to add to the line
    // as it is shown: nothing the first time, later " (11 more times in the last
    // 63 s)".
    std::optional<std::string> pass(const std::string& key, Clock::time_point now) {
        auto it = seen_.find(key);
        if (it == seen_.end()) {
            forgetOld(now);
            seen_.emplace(key, Seen{now, 0});
            return std::string();
        }
        Seen& s = it->second;
        if (now - s.shown < period_) {
            ++s.held;
            return std::nullopt;
        }
        std::string note;
        if (s.held > 0) {
            const long secs =
                static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - s.shown).count());
            note = " (" + std::to_string(s.held) + (s.held == 1 ? " more time" : " more times") + " in the last " +
                   std::to_string(secs) + " s)";
        }
        s = Seen{now, 0};
        return note;
    }

private:
    struct Seen {
        Clock::time_point shown;
        long held = 0;
    };

    // Lines whose texts vary (bytes seen, counts) must not grow the table without
    // end: past a bound, lines last shown a period ago are forgotten (they would be
    // shown at their next coming anyway; only their held-back count is lost).
    void forgetOld(Clock::time_point now) {
        if (seen_.size() < kMaxLines) return;
        for (auto it = seen_.begin(); it != seen_.end();)
            it = now - it->second.shown >= period_ ? seen_.erase(it) : std::next(it);
        if (seen_.size() >= kMaxLines) seen_.clear();
    }

    static constexpr std::size_t kMaxLines = 256;
    Clock::duration period_;
    std::map<std::string, Seen> seen_;
};

}  // namespace hostapp
