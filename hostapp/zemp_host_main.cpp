// zemp-host: loads zemp.so, configures its master device and polls the plant's
// monitoring unit on a serial port, or the built-in simulator on a
// pseudo-terminal, printing what the plant reports; or decodes a recording of a
// line's traffic offline, with the recorded answers in place of the line.
//
// Exit status: 0 after the asked rounds (or a stop by SIGINT/SIGTERM), 1 for a
// configuration it cannot use (or a recording it cannot read or write), 2 for a
// bad command line, 3 for a port it cannot open, 4 for a plug-in it cannot use.
// SIGHUP reads the configuration again.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "hostapp/command_line.h"
#include "hostapp/event_sinks.h"
#include "hostapp/history_store.h"
#include "hostapp/history_writer.h"
#include "hostapp/host_config.h"
#include "hostapp/journal_stream.h"
#include "hostapp/northbound.h"
#include "hostapp/plugin_loader.h"
#include "hostapp/poll_loop.h"
#include "hostapp/port_spec.h"
#include "hostapp/recorded_line.h"
#include "hostapp/service_notify.h"
#include "hostapp/simulated_plant.h"
#include "hostapp/stop_signal.h"
#include "hostapp/work_queue.h"
#include "linerec/recording.h"

namespace {

enum Exit { kOk = 0, kConfig = 1, kUsage = 2, kPort = 3, kPlugin = 4 };

// Each line of `lines` on standard error after the program's name.
int fail(int status, const std::string& lines) {
    std::size_t at = 0;
    do {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        journal::write_line(stderr, journal::Priority::Error, "zemp-host: " + lines.substr(at, end - at));
        at = end + 1;
    } while (at < lines.size());
    return status;
}

long device_of(const std::vector<std::string>& args) {
    // Every log line of the devices carries the device's data id first.
    if (args.empty()) return 0;
    char* end = nullptr;
    const long v = std::strtol(args[0].c_str(), &end, 10);
    return end && *end == '\0' ? v : 0;
}

// What polling one configuration takes: its settings, its line, its master and
// the loop that drives them.
struct Polling {
    HostConfig config;
    std::string port;  // the port's identity: the same device by whatever name
    std::unique_ptr<Line> line;
    std::shared_ptr<QORSPDevice> master;
    std::unique_ptr<PollLoop> loop;
};

// The limits the history keeps itself within.
Retention retention_of(const HostConfig& config) {
    return Retention{config.historyKeepDays, static_cast<std::int64_t>(config.historyMaxMb) << 20};
}

PollSettings poll_settings(const HostConfig& config, const HostOptions& options) {
    PollSettings settings;
    settings.timeoutMs = config.timeoutMs;
    // A recording is decoded as fast as it goes.
    settings.intervalS = options.replayPath.empty() ? config.intervalS : 0.0;
    settings.rounds = options.rounds;
    settings.queries = options.queries;
    settings.address = config.address;
    settings.lineBaud = config.baud;
    return settings;
}

// A master made by the plug-in and configured; null with the reason when the
// plug-in cannot make one or the master refuses the configuration. `configError`
// tells which of the two it was.
std::shared_ptr<QORSPDevice> configured_master(const PluginLibrary& plugin, const HostConfig& config,
                                               const std::shared_ptr<QORController>& controller, std::string& error,
                                               bool& configError) {
    configError = false;
    std::shared_ptr<QORSPDevice> master = plugin.createMaster(error);
    if (!master) return nullptr;
    master->Init(controller, config.dataId, config.master);
    configError = true;
    try {
        if (master->InitSetting(config.master)) return master;
        error = "the master refused the configuration";
    } catch (const std::exception& e) {
        error = std::string("the master cannot use the configuration: ") + e.what();
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    journal::detect();
    if (const std::optional<int> done = read_command_line(argc, argv, options)) return *done;
    std::string error;

    // Events keep the real standard output; descriptor 1 points at standard error
    // from here on, so the few lines the plug-in prints never mix into them.
    std::fflush(stdout);
    const int eventsFd = ::dup(STDOUT_FILENO);
    std::FILE* eventsOut = eventsFd >= 0 ? ::fdopen(eventsFd, "w") : nullptr;
    if (!eventsOut) return fail(kUsage, "cannot duplicate standard output");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    // A recording to decode offline, read whole and checked before anything else.
    const bool replay = !options.replayPath.empty();
    linerec::Recording recording;
    if (replay && !linerec::read_recording(options.replayPath, recording, error)) return fail(kConfig, error);

    // The configuration: the file, the simulator's own for its scenario, or the
    // one the recording was made with.
    SimulatedPlant plant;
    if (options.simulate) {
        if (!plant.loadScenario(options.scenarioPath, error)) return fail(kConfig, error);
        for (const std::string& w : plant.warnings())
            journal::write_line(stderr, journal::Priority::Warning, "zemp-host: scenario: " + w);
    }
    Json::Value file;
    if (!options.configPath.empty()) {
        if (!read_config_file(options.configPath, file, error)) return fail(kConfig, error);
    } else if (options.simulate) {
        file = plant.hostConfig();
    } else if (replay) {
        if (recording.config.isNull())
            return fail(kConfig, "the recording " + options.replayPath + " holds no configuration: give --config FILE");
        file = recording.config;
    } else {
        return fail(kUsage, "no configuration: give --config FILE or --simulate (see --help)");
    }
    const std::string where = options.configPath.empty() ? "" : "configuration " + options.configPath + ": ";
    const std::string document =
        options.configPath.empty() ? std::string("configuration") : "configuration " + options.configPath;
    Polling now;
    std::vector<std::string> faults;
    if (!settle_config(file, options, !options.simulate && !replay, now.config, document, faults)) {
        for (const std::string& f : faults) fail(kConfig, f);
        return kConfig;
    }
    // Offline, history is kept only where --history asks for it: a site's
    // configuration must not add desk-made rows to its database.
    if (replay) now.config.history = options.history ? *options.history : std::string();
    if (options.check) {
        // Nothing is opened: no port, no plug-in, no history.
        std::fprintf(eventsOut, "%s: no faults; zemp-host would poll\n%s", document.c_str(),
                     describe_config(now.config, options.simulate).c_str());
        std::fflush(eventsOut);
        return kOk;
    }
    if (options.simulate) {
        if (!plant.start(now.config, error)) return fail(kPort, error);
        now.config.port = plant.portPath();
    }

    StopSignal stop;
    std::unique_ptr<EventSink> sink;
    // With --record, every line polled stands behind the recording, from its
    // first opening on.
    linerec::Recorder recorder;
    if (!options.recordPath.empty() &&
        !recorder.open(options.recordPath, now.config.port, now.config.baud, now.config.master, error))
        return fail(kConfig, error);
    auto recordedLine = [&](std::unique_ptr<Line> line) -> std::unique_ptr<Line> {
        if (!recorder.isOpen()) return line;
        return std::make_unique<RecordingLine>(std::move(line), recorder, [&sink](const std::string& why) {
            if (sink) sink->error(ErrorReport{"record", -1, -1, -1, why, 0});
            else fail(kOk, why);
        });
    };
    ReplayLine* replayLine = nullptr;
    if (replay) {
        auto played = std::make_unique<ReplayLine>(recording, [](const std::string& text) {
            journal::write_line(stderr, journal::Priority::Warning, "zemp-host: replay: " + text);
        });
        replayLine = played.get();
        now.port = "replay " + options.replayPath;
        now.line = std::move(played);
    } else {
        PortSpec port;
        if (!parse_port(now.config.port, port, error)) return fail(kConfig, "\"port\": " + error);
        now.port = port.identity();
        now.line = recordedLine(make_line(port, now.config.baud, stop.fd()));
    }
    if (!now.line->open(error)) return fail(kPort, error);

    PluginLibrary plugin;
    const std::string pluginPath = options.pluginPath.empty() ? default_plugin_path() : options.pluginPath;
    if (!plugin.load(pluginPath, error)) return fail(kPlugin, error);

    if (options.json) sink = std::make_unique<JsonSink>(eventsOut, now.config.site);
    else sink = std::make_unique<HumanSink>(eventsOut, stderr, options.trace);

    // Alarm changes, MQTT and metrics stand between the loop and the output.
    Northbound northbound(now.config.northbound, now.config.site, *sink);
    if (!northbound.prepare(error)) return fail(kConfig, error);
    EventSink& events = northbound.plant("", now.config.intervalS, *sink);

    auto controller = std::make_shared<CallbackController>(
        [&sink](const char* format, const std::vector<std::string>& args) {
            sink->log(device_of(args), format ? format : "", render_log_text(format, args));
        });
    bool configError = false;
    now.master = configured_master(plugin, now.config, controller, error, configError);
    if (!now.master) return fail(configError ? kConfig : kPlugin, error);

    // The history: a store, and the writer that stores into it on a thread of its
    // own. The writer is held whenever this thread reads the store or opens
    // another (a reload).
    HistoryStore history;
    HistoryWriter writer(history, *sink);
    bool storing = false;
    auto openHistory = [&](const std::string& path) {
        history.close();
        storing = false;
        if (path.empty()) return;
        std::string message;
        switch (history.open(path, message)) {
            case HistoryStore::Open::Ready:
                storing = true;
                if (!message.empty()) sink->error(ErrorReport{"history", -1, -1, -1, message, 0});
                break;
            case HistoryStore::Open::Later:
                storing = true;
                sink->error(ErrorReport{"history", -1, -1, -1,
                                        message + "; the children are not restored, storing starts once it can", 0});
                break;
            case HistoryStore::Open::Refused:
                sink->error(ErrorReport{"history", -1, -1, -1, message + "; polling goes on without history", 0});
                break;
        }
    };
    openHistory(now.config.history);
    history.setRetention(retention_of(now.config));

    WorkQueue worker([&sink](const std::string& what) {
        sink->error(ErrorReport{"work", -1, -1, -1, "deferred work failed: " + what, 0});
    });
    ServiceNotifier notifier;
    now.loop = std::make_unique<PollLoop>(*now.master, *now.line, events, worker, stop,
                                          poll_settings(now.config, options), storing ? &history : nullptr,
                                          storing ? &writer : nullptr);
    now.loop->setNotifier(&notifier);
    // Offline, the time that passes is the recording's: failures that repeat are
    // held back and told as they were at the site.
    if (replayLine)
        now.loop->setClock([replayLine] {
            return PollLoop::Clock::time_point(std::chrono::duration_cast<PollLoop::Clock::duration>(
                std::chrono::duration<double>(replayLine->recordedSeconds())));
        });
    auto services = std::make_unique<ScopedHostServices>(*now.loop);

    // Reads and checks the configuration file again; with a good one, polling
    // goes on with it from the next round, else with the one in use.
    auto reload = [&] {
        notifier.reloading();
        // The finished rounds' work is run and its history saved under the old
        // configuration first.
        worker.drain();
        auto refuse = [&](const std::string& why) {
            sink->error(ErrorReport{"reload", -1, -1, -1, why + "; polling goes on with the previous configuration", 0});
            notifier.reloaded("configuration refused");
        };
        if (options.configPath.empty() || replay) {
            sink->notice("reloaded", "no configuration file to read again; polling goes on unchanged");
            notifier.reloaded("configuration unchanged");
            return;
        }
        Json::Value newFile;
        Polling next;
        if (!read_config_file(options.configPath, newFile, error)) return refuse(error);
        std::vector<std::string> faults;
        if (!settle_config(newFile, options, !options.simulate, next.config, document, faults)) {
            // Every fault of the file, the last with what happens now.
            for (std::size_t i = 0; i + 1 < faults.size(); ++i) sink->error(ErrorReport{"reload", -1, -1, -1, faults[i], 0});
            return refuse(faults.back());
        }
        if (options.simulate) next.config.port = plant.portPath();
        next.master = configured_master(plugin, next.config, controller, error, configError);
        if (!next.master) return refuse(where + error);
        // Another port is opened before the one in use is let go, so that a port
        // that cannot be opened leaves polling as it was; the same port is closed
        // first and reopened with its new settings (the loop reopens it at the
        // next round when that fails now).
        PortSpec port;
        if (!parse_port(next.config.port, port, error)) return refuse(where + "\"port\": " + error);
        next.port = port.identity();
        const bool samePort = next.port == now.port;
        next.line = recordedLine(make_line(port, next.config.baud, stop.fd()));
        if (!samePort && !next.line->open(error)) return refuse(where + error);
        now.line->close();
        if (samePort && !next.line->open(error)) sink->error(ErrorReport{"port", -1, -1, -1, error, 0});
        // What waits for the old history is written first when the new
        // configuration keeps none; otherwise it goes on waiting, for the history
        // in use from now on.
        if (next.config.history.empty()) writer.finish(std::chrono::seconds(now.config.stopTimeoutS));
        writer.hold();
        if (next.config.history != now.config.history) openHistory(next.config.history);
        history.setRetention(retention_of(next.config));
        next.loop = std::make_unique<PollLoop>(*next.master, *next.line, events, worker, stop,
                                               poll_settings(next.config, options), storing ? &history : nullptr,
                                               storing ? &writer : nullptr);
        next.loop->continueFrom(now.loop->roundsRun(), now.loop->nextRound());
        next.loop->setNotifier(&notifier);
        services.reset();
        services = std::make_unique<ScopedHostServices>(*next.loop);
        // The broker connection and the metrics listener stay as they started.
        const bool exportChanged = next.config.site != now.config.site || next.config.northbound != now.config.northbound;
        now = std::move(next);
        events.reconfigured();
        sink->notice("reloaded", "configuration " + options.configPath + " reloaded");
        if (exportChanged)
            sink->notice("reloaded", "\"site\", \"mqtt\" and \"metrics_listen\" take effect at the next start");
        now.loop->restoreFromHistory();
        if (storing) writer.start();
        notifier.reloaded("configuration reloaded");
    };

    now.loop->restoreFromHistory();
    worker.start();
    northbound.start();
    writer.start();
    stop.installHandlers();
    for (;;) {
        now.loop->run();
        if (!stop.takeReload() || stop.requested()) break;
        reload();
    }
    notifier.stopping();
    // Every round's deferred work is finished, then its history written within
    // the bound for stopping (what could not be written is reported); what waits
    // for the broker is delivered while a short grace lasts, or stays in the
    // outbox for the next start.
    worker.finish();
    writer.finish(std::chrono::seconds(now.config.stopTimeoutS));
    northbound.stop();
    history.close();
    plant.stop();
    std::fflush(eventsOut);
    return kOk;
}
