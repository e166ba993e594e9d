// zemp-host: loads zemp.so, configures its master device and polls the plant's
// monitoring unit on a serial port, or the built-in simulator on a
// pseudo-terminal, printing what the plant reports.
//
// Exit status: 0 after the asked rounds (or a stop by SIGINT/SIGTERM), 1 for a
// configuration it cannot use, 2 for a bad command line, 3 for a port it cannot
// open, 4 for a plug-in it cannot use.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "hostapp/command_line.h"
#include "hostapp/event_sinks.h"
#include "hostapp/history_store.h"
#include "hostapp/host_config.h"
#include "hostapp/plugin_loader.h"
#include "hostapp/poll_loop.h"
#include "hostapp/port_spec.h"
#include "hostapp/simulated_plant.h"
#include "hostapp/stop_signal.h"
#include "hostapp/work_queue.h"

namespace {

enum Exit { kOk = 0, kConfig = 1, kUsage = 2, kPort = 3, kPlugin = 4 };

int fail(int status, const std::string& line) {
    std::fprintf(stderr, "zemp-host: %s\n", line.c_str());
    return status;
}

long device_of(const std::vector<std::string>& args) {
    // Every log line of the devices carries the device's data id first.
    if (args.empty()) return 0;
    char* end = nullptr;
    const long v = std::strtol(args[0].c_str(), &end, 10);
    return end && *end == '\0' ? v : 0;
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    if (const std::optional<int> done = read_command_line(argc, argv, options)) return *done;
    std::string error;

    // Events keep the real standard output; descriptor 1 points at standard error
    // from here on, so the few lines the plug-in prints never mix into them.
    std::fflush(stdout);
    const int eventsFd = ::dup(STDOUT_FILENO);
    std::FILE* eventsOut = eventsFd >= 0 ? ::fdopen(eventsFd, "w") : nullptr;
    if (!eventsOut) return fail(kUsage, "cannot duplicate standard output");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    // The configuration: the file, or the simulator's own for its scenario.
    SimulatedPlant plant;
    if (options.simulate) {
        if (!plant.loadScenario(options.scenarioPath, error)) return fail(kConfig, error);
        for (const std::string& w : plant.warnings()) std::fprintf(stderr, "zemp-host: scenario: %s\n", w.c_str());
    }
    Json::Value file;
    if (!options.configPath.empty()) {
        if (!read_config_file(options.configPath, file, error)) return fail(kConfig, error);
    } else if (options.simulate) {
        file = plant.hostConfig();
    } else {
        return fail(kUsage, "no configuration: give --config FILE or --simulate (see --help)");
    }
    HostConfig config;
    if (!settle_config(file, options, !options.simulate, config, error)) {
        const std::string where = options.configPath.empty() ? "" : "configuration " + options.configPath + ": ";
        return fail(kConfig, where + error);
    }
    if (options.simulate) {
        if (!plant.start(config, error)) return fail(kPort, error);
        config.port = plant.portPath();
    }

    StopSignal stop;
    PortSpec port;
    if (!parse_port(config.port, port, error)) return fail(kConfig, "\"port\": " + error);
    const std::unique_ptr<Line> line = make_line(port, config.baud, stop.fd());
    if (!line->open(error)) return fail(kPort, error);

    PluginLibrary plugin;
    const std::string pluginPath = options.pluginPath.empty() ? default_plugin_path() : options.pluginPath;
    if (!plugin.load(pluginPath, error)) return fail(kPlugin, error);
    std::shared_ptr<QORSPDevice> master = plugin.createMaster(error);
    if (!master) return fail(kPlugin, error);

    std::unique_ptr<EventSink> sink;
    if (options.json) sink = std::make_unique<JsonSink>(eventsOut);
    else sink = std::make_unique<HumanSink>(eventsOut, stderr, options.trace);

    HistoryStore history;
    if (!config.history.empty() && !history.open(config.history, error))
        sink->error(ErrorReport{"history", -1, -1, -1, error + "; polling goes on without history", 0});

    WorkQueue worker([&sink](const std::string& what) {
        sink->error(ErrorReport{"work", -1, -1, -1, "deferred work failed: " + what, 0});
    });
    PollSettings settings;
    settings.timeoutMs = config.timeoutMs;
    settings.intervalS = config.intervalS;
    settings.rounds = options.rounds;
    settings.queries = options.queries;
    PollLoop loop(*master, *line, *sink, worker, stop, settings, &history);
    ScopedHostServices services(loop);

    auto controller = std::make_shared<CallbackController>(
        [&sink](const char* format, const std::vector<std::string>& args) {
            sink->log(device_of(args), format ? format : "", render_log_text(format, args));
        });
    master->Init(controller, config.dataId, config.master);
    bool configured = false;
    try {
        configured = master->InitSetting(config.master);
    } catch (const std::exception& e) {
        return fail(kConfig, std::string("the master cannot use the configuration: ") + e.what());
    }
    if (!configured) return fail(kConfig, "the master refused the configuration");

    loop.restoreFromHistory();
    worker.start();
    stop.installHandlers();
    loop.run();
    // Every round's deferred work is finished and its history saved before exit.
    worker.finish();
    history.close();
    plant.stop();
    std::fflush(eventsOut);
    return kOk;
}
