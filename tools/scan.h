// The search of zemp-scan: which addresses answer on a line, at which baud rate.
//
// For each rate of the list, the line is opened at that rate (a serial port, or
// a terminal server's port through RFC 2217, which sets the far port's rate; a
// raw TCP port runs at the server's own rate and is searched once), and each
// address of the range is sent one identification request (CID1 40, CID2 51),
// a read that changes nothing in the unit. Any well-formed frame that comes back
// is a unit at the address it names, whatever its RTN: a unit that does not
// serve identification still answers, with RTN 04. A frame that is the request
// itself is an echo (an RS-485 adapter that hears its own line), not a unit.
// Every other byte is the rate's noise: many bytes of noise and no frame mean
// a unit at another rate or a disturbed line; no bytes at all, a silent line.
//
// Each request waits for the first byte of its answer the request's own line
// time plus the time-out; once bytes come, until a frame ends, or the line is
// quiet for a moment, but never longer than the longest identification answer
// takes at that rate. So every search has a worst-case time, known before it
// starts.
//
// A search may end at the first unit found (a site has one unit on its line, as
// a rule): the rest of the rates and addresses are not searched, and the bound
// still holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line/port_spec.h"

namespace scan {

constexpr int kDefaultTimeoutMs = 200;
constexpr int kDefaultFirst = 1;
constexpr int kDefaultLast = 254;
// The rates most units leave the factory with come first.
const std::vector<int>& default_rates();

// Characters of the identification request and of the longest answer awaited
// (an INFO of 71 bytes: the model text and more).
constexpr std::size_t kRequestChars = 18;
constexpr std::size_t kLongestAnswerChars = 160;

struct Search {
    PortSpec port;
    std::vector<int> rates = default_rates();
    int first = kDefaultFirst;
    int last = kDefaultLast;
    int timeoutMs = kDefaultTimeoutMs;
    bool firstUnit = false;  // end at the first unit found

    // A raw TCP port cannot set the far port's rate: its one pass uses the first
    // rate of the list for the waits.
    bool oneRate() const { return port.kind == PortSpec::Kind::Tcp; }
    std::size_t probes() const;
};

using Ms = std::chrono::milliseconds;
// How long one request at `baud` may take: on a silent line, and at the most.
Ms probe_time(int baud, int timeoutMs, bool silent);
// The whole search, as probe_time adds up.
Ms search_time(const Search& s, bool silent);
// "4.2 s", "6 min 20 s".
std::string duration_text(Ms d);

struct Unit {
    int address = 0;
    int baud = 0;  // 0: the terminal server's own rate
    std::uint8_t version = 0;
    std::uint8_t rtn = 0;
    bool identified = false;          // RTN 0 with a model text
    std::vector<std::uint8_t> model;  // the first 20 INFO bytes, trailing NULs and blanks cut
};
// The model as text: printable ASCII kept, other bytes as \xNN.
std::string model_text(const std::vector<std::uint8_t>& model);

struct RateReport {
    int baud = 0;
    bool opened = true;
    std::string openError;
    std::size_t probes = 0;
    std::size_t bytes = 0;      // everything received
    std::size_t noise = 0;      // bytes that were no good frame
    std::size_t badFrames = 0;  // frames that failed their checks
    std::size_t echoes = 0;     // requests heard back
    std::size_t units = 0;
};

struct Progress {
    std::size_t done = 0, total = 0;
    int baud = 0, address = 0;
    Ms left{0};  // the rest of the search on a silent line
};

class Scanner {
public:
    // `wakeFd` (optional) ends the search early when it becomes readable.
    Scanner(Search search, int wakeFd = -1);

    std::function<void(const Unit&)> onUnit;
    std::function<void(const Progress&)> onProgress;

    // Opens the line at the first rate; false with the reason (nothing searched).
    bool start(std::string& error);
    // The whole search; the report of every rate searched (fewer when stopped).
    std::vector<RateReport> run();
    bool stopped() const { return stopped_; }
    // The search ended at its first unit (Search::firstUnit), before the rest.
    bool endedAtUnit() const { return endedAtUnit_; }
    const std::vector<Unit>& units() const { return units_; }

private:
    void searchRate(Line& line, int baud, RateReport& report, std::size_t& done);
    // One request; false when the search was stopped.
    bool probe(Line& line, int baud, int address, RateReport& report);
    bool woken() const;

    Search search_;
    int wakeFd_;
    std::unique_ptr<Line> first_;  // opened by start()
    std::vector<Unit> units_;
    bool stopped_ = false;
    bool endedAtUnit_ = false;
};

}  // namespace scan
