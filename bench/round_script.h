// One whole polling round of a ZEMP master against a simulated plant, recorded
// once and replayed as often as a benchmark needs.
//
// Recording drives the master through the engine: each request it writes is
// answered by the simulator's plant, and the answer frame goes back through the
// engine's process(). Every exchange keeps the request frame, the response frame
// and the decoded response exactly as the engine lays it out for process_payload
// (VER, ADR, CID1, RTN, LENID in host order, INFO).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "master/zemp.h"
#include "sim/scenario.h"

namespace bench {

// A host that does nothing: publications, alarms, rules and history go nowhere;
// deferred work runs at once (it evaluates no rule and saves nothing).
class NullHost : public HostServices {};

struct Exchange {
    std::string request;                 // the frame the master wrote, '~' through '\r'
    std::string response;                // the plant's answer, '~' through '\r'
    std::vector<unsigned char> decoded;  // 6 header bytes, then INFO
    std::size_t info() const { return decoded.size() - 6; }
};

struct RoundScript {
    std::vector<Exchange> exchanges;
    std::size_t infoBytes = 0;  // INFO bytes decoded over the round
    std::size_t lineBytes = 0;  // bytes on the wire, both directions
    // The round's bytes on an 8N1 line: ten bit times per byte.
    double lineSeconds(unsigned baud = 9600) const { return lineBytes * 10.0 / baud; }
};

// A master configured for the scenario, its children created, nothing polled yet.
std::unique_ptr<ZEMP> make_master(const sim::Scenario& s);

// Records one complete round of `master` against the scenario's plant; throws
// std::runtime_error when the round does not complete.
RoundScript record_round(ZEMP& master, const sim::Scenario& s);

// One round the way the engine hands it over: RefreshStatus, then for every
// response its decoded bytes into response_ and process_payload(). Returns the
// last process_payload result (0 when the round ended).
inline int replay_decoded(ZEMP& master, const RoundScript& script) {
    master.RefreshStatus();
    int result = 1;
    for (const Exchange& e : script.exchanges) {
        std::copy(e.decoded.begin(), e.decoded.end(), master.response_);
        result = master.process_payload();
    }
    return result;
}

// One round through the engine: RefreshStatus, then every response frame's bytes
// into process(), which checks and decodes each frame before process_payload.
inline void replay_frames(ZEMP& master, const RoundScript& script) {
    master.RefreshStatus();
    for (const Exchange& e : script.exchanges)
        master.process(reinterpret_cast<unsigned char*>(const_cast<char*>(e.response.data())),
                       static_cast<unsigned int>(e.response.size()));
}

}  // namespace bench
