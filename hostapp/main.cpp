// zemp-host: loads zemp.so and polls one plant's monitoring unit, or many plants
// at once (one master each, made from the same zemp.so), on serial ports or
// terminal servers, or the built-in simulator on a pseudo-terminal, printing
// what the plants report; or decodes a recording of a line's traffic offline,
// with the recorded answers in place of the line.
//
// Exit status: 0 after the asked rounds, all complete (or a stop by SIGINT/SIGTERM), 1 for a
// configuration it cannot use (or a recording it cannot read or write), 2 for a
// bad command line, 3 for a port it cannot open, 4 for a plug-in it cannot use,
// 5 when a round of --rounds N did not complete (told in the run's summary line).
// SIGHUP reads the configuration again.
//
// The structure: the configuration gives one PlantSetup per plant and the
// SiteConfig they share; a HostProcess holds a PlantRunner for each plant (its
// line, its master and its poll loop, on a thread of its own) and what they
// share (host_process.h). A configuration of one plant opens its port before any
// round (status 3 when it cannot); with "plants", a port that cannot be opened is
// reported and tried again at that plant's next round while the others poll.
// This file only composes: the command line, the configuration, the check, the
// simulator, then the process.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "hostapp/config/command_line.h"
#include "hostapp/config/host_config.h"
#include "hostapp/poll/host_process.h"
#include "kit/journal_stream.h"
#include "hostapp/simulate/simulated_plant.h"
#include "hostapp/config/site_config.h"
#include "linerec/recording.h"

using namespace hostapp;

namespace {

// Each line of `lines` (a check may find several faults) as a line of its own.
int fail(int status, const std::string& lines) {
    std::size_t at = 0;
    do {
        const std::size_t end = lines.find('\n', at);
        journal::write_line(stderr, journal::Priority::Error,
                            "zemp-host: " + lines.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? end : end + 1;
    } while (at < lines.size());
    return status;
}

// The configuration: the file, the simulator's own for its scenario, or the one
// the recording was made with. False with the status and the message.
bool choose_configuration(const HostOptions& options, const SimulatedPlant& plant, const linerec::Recording& recording,
                          Json::Value& file, int& status, std::string& error) {
    const bool replay = !options.replayPath.empty();
    status = kExitConfig;
    if (!options.configPath.empty()) {
        if (!read_config_file(options.configPath, file, error)) return false;
    } else if (options.simulate) {
        file = plant.hostConfig();
    } else if (replay) {
        error = "the recording " + options.replayPath + " holds no configuration: give --config FILE";
        if (recording.config.isNull()) return false;
        file = recording.config;
    } else {
        status = kExitUsage;
        error = "no configuration: give --config FILE or --simulate (see --help)";
        return false;
    }
    status = kExitUsage;
    error = "--simulate plays one plant: it cannot stand for the \"plants\" of the configuration";
    if (options.simulate && file.isMember("plants")) return false;
    error = std::string(replay ? "--replay" : "--record") +
            " takes the line of one plant: it cannot be used with the \"plants\" of the configuration";
    if ((replay || !options.recordPath.empty()) && file.isMember("plants")) return false;
    error.clear();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    journal::detect();
    // The zone's rules read before any thread starts: otherwise the first to ask
    // for a local time (the plug-in's localtime on one plant's thread, a stamp's
    // mktime on another) sets up the C library's zone state while the other reads it.
    ::tzset();
    // A block of a megabyte or more (a page served, a history export) is mapped
    // on its own and given back whole when freed. Left to itself, the C library
    // raises that bound to the size of the last such block freed, and serves
    // the next ones from the heaps the poll threads share, where they stay: a
    // process scraped every few seconds then grew by tens of megabytes. The
    // environment's MALLOC_MMAP_THRESHOLD_ still decides when it is set.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (const std::optional<int> done = read_command_line(argc, argv, options)) return *done;
    std::string error;
    int status = kExitOk;

    // Events keep the real standard output; descriptor 1 points at standard error
    // from here on, so the few lines the plug-in prints never mix into them.
    std::fflush(stdout);
    const int eventsFd = ::dup(STDOUT_FILENO);
    std::FILE* eventsOut = eventsFd >= 0 ? ::fdopen(eventsFd, "w") : nullptr;
    if (!eventsOut) return fail(kExitUsage, "cannot duplicate standard output");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    // A recording to decode offline, checked whole before anything else; its
    // chunks are read from the file as the replay asks for them.
    const bool replay = !options.replayPath.empty();
    linerec::Recording recording;
    if (replay && !linerec::scan_recording(options.replayPath, recording, error)) return fail(kExitConfig, error);
    SimulatedPlant plant;
    if (options.simulate) {
        if (!plant.loadScenario(options.scenarioPath, error)) return fail(kExitConfig, error);
        for (const std::string& w : plant.warnings())
            journal::write_line(stderr, journal::Priority::Warning, "zemp-host: scenario: " + w);
    }
    Json::Value file;
    if (!choose_configuration(options, plant, recording, file, status, error)) return fail(status, error);
    const std::string document =
        options.configPath.empty() ? std::string("configuration") : "configuration " + options.configPath;
    SiteConfig site;
    std::vector<PlantSetup> setups;
    std::vector<std::string> faults;
    if (!plant_setups(file, options, !options.simulate && !replay, site, setups, document, faults)) {
        for (const std::string& f : faults) fail(kExitConfig, f);
        return kExitConfig;
    }
    // Offline, history is kept only where --history asks for it: a site's
    // configuration must not add desk-made rows to its database.
    if (replay) site.history = options.history ? *options.history : std::string();
    if (const std::string w = metrics_exposure_warning(site.northbound); !w.empty())
        journal::write_line(stderr, journal::Priority::Warning, "zemp-host: " + w);
    if (options.check) {
        // Nothing is opened: no port, no plug-in, no history.
        const std::string what = describe_plants(site, setups, file.isMember("plants"), options.simulate);
        std::fprintf(eventsOut, "%s: no faults; zemp-host would poll\n%s", document.c_str(), what.c_str());
        std::fflush(eventsOut);
        return kExitOk;
    }
    // Offline, and simulated, there is one plant: its line is the one recorded
    // (what the events advise names its port), or the simulator's.
    PlantConfig& single = setups.front().config;
    if (replay && single.port.empty()) single.port = recording.port;
    if (options.simulate) {
        if (!plant.start(single, error)) return fail(kExitPort, error);
        single.port = plant.portPath();
    }

    HostProcess process(HostSources{options, eventsOut, plant, recording, document}, site);
    if (!process.open(file, setups, status, error)) return fail(status, error);
    process.run();
    plant.stop();
    std::fflush(eventsOut);
    return options.rounds > 0 ? process.summarise() : kExitOk;
}
