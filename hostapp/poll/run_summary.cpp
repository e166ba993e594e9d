/*
 * Tallies how polling rounds ended and turns the tallies of one or more plants into a line of text
 * and a yes or no on failure. RoundTally::add takes one result name per round; run_summary and
 * run_failed only read what it gathered.
 */
#include "hostapp/poll/run_summary.h"

#include "frame/frame_codec.h"
#include "hostapp/events/host_events.h"

namespace hostapp {

void RoundTally::add(long round, const std::string& result, const std::string& diagnosis) {
    ++rounds_;
    // Kept at the front even at zero, so "complete" also leads the merged list in run_summary.
    if (counts_.empty() || counts_.front().first != "complete") counts_.insert(counts_.begin(), {"complete", 0});
    bool counted = false;
    for (auto& c : counts_)
        if (c.first == result) {
            ++c.second;
            counted = true;
        }
    if (!counted) counts_.emplace_back(result, 1);
    // A stopped round is counted but is no failure; later good rounds leave the last failure's
    // details in place.
    if (result == "complete" || result == "stopped") return;
    ++failed_;
    lastFailedRound_ = round;
    lastFailedResult_ = result;
    lastDiagnosis_ = diagnosis;
}

std::string run_summary(long asked, const std::vector<PlantTally>& plants) {
    long rounds = 0;
    std::vector<std::pair<std::string, long>> counts;
    const PlantTally* last = nullptr;  // the plant of the last failure told
    for (const PlantTally& p : plants) {
        rounds += p.tally.rounds();
        for (const auto& c : p.tally.counts()) {
            bool merged = false;
            for (auto& have : counts)
                if (have.first == c.first) {
                    have.second += c.second;
                    merged = true;
                }
            if (!merged) counts.push_back(c);
        }
        // The last failing plant in vector order wins, not the latest failure in time.
        if (p.tally.failed() > 0) last = &p;
    }
    // With 5 asked of 2 plants and 7 run, the text reads "2 plants, 7 of 10 rounds"; asked 0 makes
    // this 0, so no "of" appears.
    const long wanted = asked * static_cast<long>(plants.size());
    std::string s;
    if (plants.size() > 1) s = std::to_string(plants.size()) + " plants, ";
    s += (rounds < wanted ? std::to_string(rounds) + " of " + std::to_string(wanted) : std::to_string(rounds)) +
         (wanted == 1 ? " round" : " rounds");
    std::string list;
    for (const auto& c : counts)
        if (c.second > 0 || c.first == "complete")
            list += (list.empty() ? "" : ", ") + std::to_string(c.second) + " " + c.first;
    s += ": " + list;
    if (last) {
        s += "; last failure: ";
        if (plants.size() > 1) s += "plant " + last->plant + ", ";
        s += "round " + std::to_string(last->tally.lastFailedRound()) + ", " + last->tally.lastFailedResult();
        if (!last->tally.lastDiagnosis().empty()) s += ": " + last->tally.lastDiagnosis();
    }
    return s;
}

// One failed round is enough, even if later ones completed; no plants gives false.
bool run_failed(const std::vector<PlantTally>& plants) {
    for (const PlantTally& p : plants)
        if (p.tally.failed() > 0) return true;
    return false;
}

}  // namespace hostapp
