// The plant's monitoring unit: answers one request frame at a time from a
// scenario, and troubles the answers with the scenario's faults.
//
// Requests it serves (CID1 / CID2):
//   0x40 AC distribution     0x42 analog (fixed point), 0x41 analog (float),
//                            0x43 switches, 0x44 alarms, 0x47 parameters (fixed
//                            point), 0x46 parameters (float), 0x51 identification
//   0x41 rectifier modules   0x42 analog (fixed point), 0x41 analog (float),
//                            0x43 switches, 0x44 alarms
//   0x42 DC distribution     0x42 analog (fixed point), 0x41 analog (float),
//                            0x44 alarms, 0x47 parameters (fixed point),
//                            0x46 parameters (float)
// A request whose answer would carry more INFO than a frame holds (a floating-
// point answer of a large plant) gets RTN 0x06 and no INFO.
// Anything else addressed to the unit is refused with RTN 0x04 (invalid CID2); a
// request whose CHKSUM is wrong with RTN 0x02, whose LENGTH is wrong with 0x03,
// one that is otherwise malformed with 0x05. A request to another address, or one
// whose address cannot be read, gets no answer.
//
// Faults: each request addressed to the unit is numbered from 1. A fault named for
// that number is injected; otherwise one is drawn with the scenario's rates from a
// generator seeded by the scenario, one draw per request, so a scenario troubles
// the same requests every run.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "sim/encode.h"
#include "sim/scenario.h"

namespace sim {

class Plant {
public:
    explicit Plant(Scenario scenario);

    // The whole response frame ('~' ... '\r') for one request frame (with or
    // without its final '\r'), or "" for silence. A cut frame has no '\r'.
    std::string answer(const std::string& requestFrame);

    // Requests addressed to the unit so far.
    unsigned requests() const;
    // Faults injected so far, by name (see fault_name); kinds never injected are absent.
    std::map<std::string, unsigned> injected() const;

    const Scenario& scenario() const { return scenario_; }

    // The INFO of the normal answer to (cid1, cid2) with the request's INFO, or
    // false when the unit does not serve that request.
    static bool responseInfo(const Scenario& s, std::uint8_t cid1, std::uint8_t cid2, const Bytes& requestInfo,
                             Bytes& out);

private:
    // The fault for the request just counted, if any.
    bool pickFault(FaultKind& kind);
    double draw();

    const Scenario scenario_;
    mutable std::mutex mutex_;
    unsigned requests_ = 0;
    std::uint64_t rng_;
    std::map<std::string, unsigned> injected_;
};

}  // namespace sim
