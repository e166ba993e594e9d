// The number of units (AC channels, rectifier modules) that a device's analog
// responses report, against the device's list of unit records and the count its
// header keeps (always the size of the list once the list is not empty).
//
// While no unit is known, a response sets the count and the list of zeroed records
// (0 leaves both empty for the next response). Once units are known, a response
// with another count is refused, with two exceptions that let a plant whose count
// changed be polled again:
// - after a restore, the count the stored blob brought in is provisional: the
//   plant's first analog response decides, and another count is taken at once;
// - while polling, the third consecutive response with the same new count is
//   taken (a response with the known count in between starts the tally again).
// A count that is taken keeps the records of the units that remain, adds zeroed
// ones, and is logged once with the device's data id, the count before and the
// count now; so is the first count after a restore that brought in no unit at all.
//
// The count is known once a response set it or a restore brought it in (0
// included): the unit's other responses are walked by it from then on.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/qor_device.h"

namespace zemp {

class UnitCount {
public:
    // Consecutive reports of one new count that make it taken while polling.
    static constexpr int kReportsToTake = 3;

    // The device's log lines for a count taken after a restore and while polling:
    // data id, count before, count now.
    struct Texts {
        const char* afterRestore;
        const char* whilePolling;
    };

    explicit UnitCount(Texts texts) : texts_(texts) {}

    // The record was just restored from a stored blob.
    void restored() {
        provisional_ = true;
        known_ = true;
        tally_ = 0;
    }

    // True once a response or a restore gave the count.
    bool known() const { return known_; }

    // The count `reported` by an analog response: true when the response is to be
    // decoded with that many units (`count` and `units` then hold it), false when
    // it is refused (nothing changed).
    template <typename Unit>
    bool take(const QORVDevice& device, std::uint8_t& count, std::vector<Unit>& units, std::uint8_t reported) {
        if (units.empty()) {
            if (provisional_ && reported != count) device.InfoLog(texts_.afterRestore, device.dataId_, count, reported);
            count = reported;
            units.assign(reported, Unit{});
        } else if (reported != count) {
            const char* why = texts_.afterRestore;
            if (!provisional_) {
                if (tally_ == 0 || candidate_ != reported) {
                    candidate_ = reported;
                    tally_ = 0;
                }
                if (++tally_ < kReportsToTake) return false;
                why = texts_.whilePolling;
            }
            device.InfoLog(why, device.dataId_, count, reported);
            count = reported;
            units.resize(reported);
        }
        provisional_ = false;
        known_ = true;
        tally_ = 0;
        return true;
    }

private:
    Texts texts_;
    bool provisional_ = false;    // the count came from a restore, no response yet
    bool known_ = false;          // a response or a restore gave the count
    std::uint8_t candidate_ = 0;  // the new count being reported while polling
    int tally_ = 0;               // its consecutive reports so far
};

}  // namespace zemp
