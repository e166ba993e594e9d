// What a run of a set number of rounds (zemp-host --rounds N, a commissioning
// run) came to: one line for the person or script that started it, and whether
// every round completed.
//
// A round that ended in a time-out, stalled, was aborted or could not start
// (its port would not open, the master refused) did not complete; the run then
// ends with its own exit status. A round cut short by a stop (SIGINT, SIGTERM)
// is counted as stopped and fails nothing: the person asked for it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hostapp/events/host_events.h"

namespace hostapp {

struct ErrorReport;

// The rounds of one plant: how many ended each way, and what went wrong in the
// last one that did not complete.
class RoundTally {
public:
    // A round's end: its number, its result ("complete", "timeout", ...) and the
    // last error reported while it ran (empty: none).
    void add(long round, const std::string& result, const std::string& diagnosis);
    long rounds() const { return rounds_; }
    // Rounds that did not complete; a stopped one is not among them.
    long failed() const { return failed_; }
    // The results with their counts, "complete" first, the others as they came.
    const std::vector<std::pair<std::string, long>>& counts() const { return counts_; }
    long lastFailedRound() const { return lastFailedRound_; }
    const std::string& lastFailedResult() const { return lastFailedResult_; }
    const std::string& lastDiagnosis() const { return lastDiagnosis_; }

private:
    long rounds_ = 0;
    long failed_ = 0;
    std::vector<std::pair<std::string, long>> counts_;
    long lastFailedRound_ = 0;
    std::string lastFailedResult_;
    std::string lastDiagnosis_;
};

// diagnosis_of(ErrorReport), the error as the summary repeats it, is in
// hostapp/events/host_events.h: the plants' health tells it too.

// One plant's tally, under its name (empty for a configuration of one plant).
struct PlantTally {
    std::string plant;
    RoundTally tally;
};

// The summary line (without "zemp-host: "): `3 rounds: 2 complete, 1 timeout;
// last failure: round 2, timeout: no answer to 41/42: ...`. `asked` is the
// number of rounds each plant was to run.
std::string run_summary(long asked, const std::vector<PlantTally>& plants);
// Whether any round of any plant did not complete.
bool run_failed(const std::vector<PlantTally>& plants);

}  // namespace hostapp
