// What zemp-host runs once its configuration is read and checked: a runner for
// each plant, and what the plants share (the stop and reload requests, the
// output, the worker of the deferred work, the history and its writer, the
// export, the service notifier and the plug-in). A SIGHUP reads the
// configuration again; polling goes on with the new one from each plant's next
// round, or with the one in use when the new one cannot serve, and the export
// follows it at once.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "hostapp/events/event_sinks.h"
#include "hostapp/history/history_store.h"
#include "hostapp/history/history_writer.h"
#include "hostapp/config/host_config.h"
#include "hostapp/export/northbound.h"
#include "hostapp/events/plant_queries.h"
#include "hostapp/poll/plant_runner.h"
#include "hostapp/poll/plugin_loader.h"
#include "line/recorded_line.h"
#include "hostapp/poll/service_notify.h"
#include "hostapp/simulate/simulated_plant.h"
#include "hostapp/config/site_config.h"
#include "kit/stop_signal.h"
#include "hostapp/poll/work_queue.h"
#include "linerec/recording.h"

namespace hostapp {

// zemp-host's exit statuses.
enum HostExit { kExitOk = 0, kExitConfig = 1, kExitUsage = 2, kExitPort = 3, kExitPlugin = 4, kExitRoundsFailed = 5 };

// Where the configuration came from and what stands in for the line.
struct HostSources {
    const HostOptions& options;
    std::FILE* eventsOut;                 // the real standard output
    SimulatedPlant& plant;                // started with --simulate
    const linerec::Recording& recording;  // read with --replay
    std::string document;                 // "configuration FILE", or "configuration"
};

class HostProcess {
public:
    HostProcess(HostSources sources, const SiteConfig& site);
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Opens what the plants of `file` need before the first round: the recording
    // to write, the export's secrets and stores, the line of a single plant, the
    // plug-in, the history; every master made and configured. False with the
    // exit status and the message.
    bool open(const Json::Value& file, std::vector<PlantSetup>& setups, int& status, std::string& error);
    // Polls until the asked rounds are done or a stop, reading the configuration
    // again at each reload request; then stops everything within its bounds.
    void run();
    // A commissioning run (--rounds N) ends with what its rounds came to, last on
    // standard error: kExitRoundsFailed when a round did not complete, else kExitOk.
    int summarise() const;

private:
    // What polling one configuration takes: a runner per plant.
    struct Polling {
        bool several = false;  // the configuration has "plants"
        SiteConfig site;
        std::vector<std::unique_ptr<PlantRunner>> runners;
    };
    // A plant's output: its console sink, and what the export puts in front of it.
    struct Output {
        std::unique_ptr<EventSink> console;
        EventSink* events = nullptr;
    };

    std::unique_ptr<EventSink> makeSink(const std::string& name) const;
    std::unique_ptr<Line> lineFor(const PlantConfig& config, std::string& identity);
    void openHistory(const std::string& path);
    EventSink& outputFor(const PlantSetup& setup);
    Polling pollingOf(const Json::Value& file, const SiteConfig& site, std::vector<PlantSetup>& plants);
    bool configure(Polling& p, std::string& why, int& status);
    void reload();
    bool readAgain(Polling& next, std::string& why);
    bool moveLines(Polling& next, std::string& why);
    void takeOver(Polling next);
    void refuse(const std::string& why);
    void dropUnpolled();

    HostSources in_;
    std::string where_;  // "configuration FILE: ", or empty
    const bool replay_;
    const std::string siteName_;  // the file's, the same for every plant
    // Declared in the order they are made: each is let go before what it uses.
    StopSignal stop_;
    std::unique_ptr<EventSink> processSink_;
    linerec::Recorder recorder_;
    ReplayLine* replayLine_ = nullptr;
    WorkQueue worker_;
    // Each plant's output stays across reloads, and outlives the export, which
    // writes to it.
    std::map<std::string, Output> outputs_;
    // Questions for each plant's devices (the control socket's), kept across reloads.
    PlantQueryBoard queries_;
    Northbound northbound_;
    // The site's severities, as the health board holds them (a reload replaces them).
    const SeverityTable* severities_ = nullptr;
    // The history: a store, and the writer that stores into it on a thread of its
    // own. The writer is held whenever this thread reads the store or opens
    // another (a reload).
    HistoryStore history_;
    HistoryWriter writer_;
    bool storing_ = false;
    ServiceNotifier notifier_;
    PluginLibrary plugin_;
    Polling now_;
};

}  // namespace hostapp
