// zemp-host: loads zemp.so and polls one plant's monitoring unit, or many plants
// at once (one master each, made from the same zemp.so), on serial ports or
// terminal servers, or the built-in simulator on a pseudo-terminal, printing
// what the plants report; or decodes a recording of a line's traffic offline,
// with the recorded answers in place of the line.
//
// Exit status: 0 after the asked rounds (or a stop by SIGINT/SIGTERM), 1 for a
// configuration it cannot use (or a recording it cannot read or write), 2 for a
// bad command line, 3 for a port it cannot open, 4 for a plug-in it cannot use.
// SIGHUP reads the configuration again.
//
// The structure: the configuration gives one PlantSetup per plant; each plant
// gets its own output (a console sink that names the plant, behind the alarm
// changes, MQTT and metrics of the export) and a PlantRunner that owns its line,
// its master and its poll loop and polls on a thread of its own (Polling holds
// the runners of one configuration). The runners share the plug-in, the worker
// thread of the deferred work, the history, the export, the service notifier and
// the stop and reload requests. A configuration of one plant opens its port before any
// round (status 3 when it cannot); with "plants", a port that cannot be opened is
// reported and tried again at that plant's next round while the others poll.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "hostapp/command_line.h"
#include "hostapp/event_sinks.h"
#include "hostapp/history_store.h"
#include "hostapp/history_writer.h"
#include "hostapp/host_config.h"
#include "hostapp/journal_stream.h"
#include "hostapp/northbound.h"
#include "hostapp/plant_runner.h"
#include "hostapp/plugin_loader.h"
#include "hostapp/port_spec.h"
#include "hostapp/recorded_line.h"
#include "hostapp/service_notify.h"
#include "hostapp/simulated_plant.h"
#include "hostapp/stop_signal.h"
#include "hostapp/work_queue.h"
#include "linerec/recording.h"

namespace {

enum Exit { kOk = 0, kConfig = 1, kUsage = 2, kPort = 3, kPlugin = 4 };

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

// What polling one configuration takes: a runner per plant.
struct Polling {
    bool several = false;  // the configuration has "plants"
    std::string history;   // the history database the plants share
    std::vector<std::unique_ptr<PlantRunner>> runners;
};

// A plant's output: its console sink, and what the export puts in front of it.
struct Output {
    std::unique_ptr<EventSink> console;
    EventSink* events = nullptr;
};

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
    if (options.simulate && file.isMember("plants"))
        return fail(kUsage, "--simulate plays one plant: it cannot stand for the \"plants\" of the configuration");
    if ((replay || !options.recordPath.empty()) && file.isMember("plants"))
        return fail(kUsage, std::string(replay ? "--replay" : "--record") +
                                " takes the line of one plant: it cannot be used with the \"plants\" of the "
                                "configuration");
    const std::string where = options.configPath.empty() ? "" : "configuration " + options.configPath + ": ";
    const std::string document =
        options.configPath.empty() ? std::string("configuration") : "configuration " + options.configPath;
    std::vector<PlantSetup> setups;
    std::vector<std::string> faults;
    if (!plant_setups(file, options, !options.simulate && !replay, setups, document, faults)) {
        for (const std::string& f : faults) fail(kConfig, f);
        return kConfig;
    }
    // Offline, history is kept only where --history asks for it: a site's
    // configuration must not add desk-made rows to its database.
    if (replay) setups[0].config.history = options.history ? *options.history : std::string();
    if (options.check) {
        // Nothing is opened: no port, no plug-in, no history.
        std::string what;
        for (const PlantSetup& setup : setups) {
            const std::string lines = describe_config(setup.config, options.simulate);
            if (setup.name.empty() || !file.isMember("plants")) {
                what += lines;
                continue;
            }
            // Each plant's lines under its name, indented once more.
            what += "  plant " + setup.name + "\n";
            for (std::size_t at = 0; at < lines.size();) {
                const std::size_t end = lines.find('\n', at);
                what += "  " + lines.substr(at, end - at + 1);
                at = end + 1;
            }
        }
        std::fprintf(eventsOut, "%s: no faults; zemp-host would poll\n%s", document.c_str(), what.c_str());
        std::fflush(eventsOut);
        return kOk;
    }
    if (options.simulate) {
        if (!plant.start(setups[0].config, error)) return fail(kPort, error);
        setups[0].config.port = plant.portPath();
    }

    // What every plant shares: the stop and reload requests, the output, the
    // worker, the history, the notifier and the plug-in.
    StopSignal stop;
    // The site is the file's, the same for every plant.
    const std::string site = setups[0].config.site;
    auto make_sink = [&](const std::string& name) -> std::unique_ptr<EventSink> {
        if (options.json) return std::make_unique<JsonSink>(eventsOut, site, name);
        return std::make_unique<HumanSink>(eventsOut, stderr, options.trace, name);
    };
    const std::unique_ptr<EventSink> processSink = make_sink("");

    // Each plant's line. With --record (one plant), every line polled stands
    // behind the recording, from its first opening on; with --replay, the
    // recording's answers stand in for the line.
    linerec::Recorder recorder;
    if (!options.recordPath.empty() &&
        !recorder.open(options.recordPath, setups[0].config.port, setups[0].config.baud, setups[0].config.master, error))
        return fail(kConfig, error);
    ReplayLine* replayLine = nullptr;
    auto line_for = [&](const HostConfig& config, std::string& identity) -> std::unique_ptr<Line> {
        if (replay) {
            auto played = std::make_unique<ReplayLine>(recording, [](const std::string& text) {
                journal::write_line(stderr, journal::Priority::Warning, "zemp-host: replay: " + text);
            });
            replayLine = played.get();
            identity = "replay " + options.replayPath;
            return played;
        }
        PortSpec port;
        std::string why;
        // The port was checked with the configuration; a form it cannot read gives
        // a serial line of that name, which then fails to open and says so.
        if (!parse_port(config.port, port, why)) {
            port = PortSpec{};
            port.text = port.path = config.port;
        }
        identity = port.identity();
        std::unique_ptr<Line> line = make_line(port, config.baud, stop.fd());
        if (!recorder.isOpen()) return line;
        return std::make_unique<RecordingLine>(std::move(line), recorder, [&processSink](const std::string& failure) {
            processSink->error(ErrorReport::of("record", failure));
        });
    };
    WorkQueue worker([&processSink](const std::string& what) {
        processSink->error(ErrorReport::of("work", "deferred work failed: " + what));
    });
    // Alarm changes, MQTT and metrics stand between each plant's loop and its
    // console; the export serves every plant and starts once, with the plants of
    // the first configuration. Each plant's output stays across reloads (and
    // outlives the export, which writes to it).
    std::map<std::string, Output> outputs;
    Northbound northbound(setups[0].config.northbound, site, *processSink);
    if (!northbound.prepare(error)) return fail(kConfig, error);
    // The history: a store, and the writer that stores into it on a thread of its
    // own. The writer is held whenever this thread reads the store or opens
    // another (a reload).
    HistoryStore history;
    HistoryWriter writer(history, *processSink);
    bool storing = false;
    auto openHistory = [&](const std::string& path) {
        history.close();
        storing = false;
        northbound.setHistory(path);
        if (path.empty()) return;
        std::string message;
        switch (history.open(path, message)) {
            case HistoryStore::Open::Ready:
                storing = true;
                if (!message.empty()) processSink->error(ErrorReport::history(message));
                break;
            case HistoryStore::Open::Later:
                storing = true;
                processSink->error(ErrorReport::history(message + "; the children are not restored, storing starts once it can"));
                break;
            case HistoryStore::Open::Refused:
                processSink->error(
                    ErrorReport::history(message + "; polling goes on without history"));
                break;
        }
    };
    ServiceNotifier notifier;
    PluginLibrary plugin;

    bool exportStarted = false;
    auto output_for = [&](const PlantSetup& setup) -> EventSink& {
        Output& o = outputs[setup.name];
        if (o.events) return *o.events;
        o.console = make_sink(setup.name);
        if (!exportStarted) {
            o.events = &northbound.plant(setup.name, setup.config.intervalS, *o.console);
        } else {
            // A plant that a reload added: its console now, the export at the next start.
            o.events = o.console.get();
            if (northbound.publisher() || northbound.metrics())
                processSink->notice("reloaded", "plant " + setup.name +
                                                    ": its alarm changes, MQTT and metrics begin at the next start");
        }
        return *o.events;
    };

    // A runner for each plant (nothing opened yet).
    auto polling_of = [&](const Json::Value& f, std::vector<PlantSetup>& plants) {
        Polling p;
        p.several = f.isMember("plants");
        p.history = plants[0].config.history;
        for (PlantSetup& setup : plants) {
            EventSink& events = output_for(setup);
            PollSettings settings = poll_settings(setup.config, options);
            settings.plant = setup.name;
            std::string identity;
            std::unique_ptr<Line> line = line_for(setup.config, identity);
            p.runners.push_back(std::make_unique<PlantRunner>(std::move(setup), std::move(line), identity, events,
                                                              worker, stop, settings, &history));
        }
        return p;
    };
    // Every plant's master made and configured; false with the line and the status.
    auto configure = [&](Polling& p, std::string& why, int& status) {
        for (std::size_t i = 0; i < p.runners.size(); ++i) {
            p.runners[i]->setHistory(storing ? &history : nullptr, storing ? &writer : nullptr);
            bool refused = false;
            if (p.runners[i]->configure(plugin, why, refused)) {
                p.runners[i]->setNotifier(&notifier);
                continue;
            }
            std::string line = refused ? where : std::string();
            if (p.several) line += "plants[" + std::to_string(i) + "] (" + p.runners[i]->name() + "): ";
            line += why;
            why = line;
            status = refused ? kConfig : kPlugin;
            return false;
        }
        return true;
    };

    Polling now = polling_of(file, setups);
    if (!now.several && !now.runners[0]->openLine(error)) return fail(kPort, error);
    const std::string pluginPath = options.pluginPath.empty() ? default_plugin_path() : options.pluginPath;
    if (!plugin.load(pluginPath, error)) return fail(kPlugin, error);
    openHistory(now.history);
    history.setRetention(retention_of(now.runners[0]->config()));
    int status = kOk;
    if (!configure(now, error, status)) return fail(status, error);
    // Offline, the time that passes is the recording's: failures that repeat are
    // held back and told as they were at the site.
    if (replayLine)
        now.runners[0]->loop().setClock([replayLine] {
            return PollLoop::Clock::time_point(std::chrono::duration_cast<PollLoop::Clock::duration>(
                std::chrono::duration<double>(replayLine->recordedSeconds())));
        });

    // Reads and checks the configuration file again; with a good one, polling goes
    // on with it from each plant's next round, else with the one in use.
    auto reload = [&] {
        notifier.reloading();
        // The finished rounds' work is run and its history saved under the old
        // configuration first.
        worker.drain();
        auto refuse = [&](const std::string& why) {
            processSink->error(
                ErrorReport::of("reload", why + "; polling goes on with the previous configuration"));
            notifier.reloaded("configuration refused");
        };
        if (options.configPath.empty() || replay) {
            processSink->notice("reloaded", "no configuration file to read again; polling goes on unchanged");
            notifier.reloaded("configuration unchanged");
            return;
        }
        Json::Value newFile;
        std::vector<PlantSetup> plants;
        if (!read_config_file(options.configPath, newFile, error)) return refuse(error);
        if ((options.simulate || recorder.isOpen()) && newFile.isMember("plants"))
            return refuse(where + (options.simulate ? "--simulate" : "--record") + " takes one plant, not \"plants\"");
        if (!plant_setups(newFile, options, !options.simulate, plants, document, faults)) {
            // Every fault of the file, the last with what happens now.
            for (std::size_t i = 0; i + 1 < faults.size(); ++i)
                processSink->error(ErrorReport::of("reload", faults[i]));
            return refuse(faults.back());
        }
        if (options.simulate) plants[0].config.port = plant.portPath();
        Polling next = polling_of(newFile, plants);
        int ignored = kOk;
        if (!configure(next, error, ignored)) return refuse(error);
        if (!now.several && !next.several) {
            // Another port is opened before the one in use is let go, so that a
            // port that cannot be opened leaves polling as it was; the same port
            // is closed first and reopened with its new settings (the loop reopens
            // it at the next round when that fails now).
            PlantRunner& before = *now.runners[0];
            PlantRunner& after = *next.runners[0];
            const bool samePort = after.port() == before.port();
            if (!samePort && !after.openLine(error)) return refuse(where + error);
            before.line().close();
            if (samePort && !after.openLine(error))
                outputs[after.name()].events->error(ErrorReport::port(error));
        } else {
            // Each plant's line is opened at its next round.
            for (const auto& runner : now.runners) runner->line().close();
        }
        // What waits for the old history is written first when the new
        // configuration keeps none; otherwise it goes on waiting, for the history
        // in use from now on.
        if (next.history.empty()) writer.finish(std::chrono::seconds(now.runners[0]->config().stopTimeoutS));
        writer.hold();
        if (next.history != now.history) openHistory(next.history);
        history.setRetention(retention_of(next.runners[0]->config()));
        for (const auto& runner : next.runners)
            runner->setHistory(storing ? &history : nullptr, storing ? &writer : nullptr);
        // A plant polled before goes on with its round numbers and schedule.
        for (const auto& after : next.runners)
            for (const auto& before : now.runners)
                if (before->name() == after->name()) after->continueFrom(*before);
        // The broker connection and the metrics listener stay as they started.
        const HostConfig& was = now.runners[0]->config();
        const HostConfig& is = next.runners[0]->config();
        const bool exportChanged = is.site != was.site || is.northbound != was.northbound;
        now = std::move(next);
        for (const auto& runner : now.runners) outputs[runner->name()].events->reconfigured();
        processSink->notice("reloaded", "configuration " + options.configPath + " reloaded");
        if (exportChanged)
            processSink->notice("reloaded", "\"site\", \"mqtt\" and \"metrics_listen\" take effect at the next start");
        for (const auto& runner : now.runners) runner->restore();
        if (storing) writer.start();
        notifier.reloaded("configuration reloaded");
    };

    for (const auto& runner : now.runners) runner->restore();
    worker.start();
    northbound.start();
    exportStarted = true;
    writer.start();
    stop.installHandlers();
    for (;;) {
        for (const auto& runner : now.runners) runner->start();
        for (const auto& runner : now.runners) runner->join();
        if (!stop.takeReload() || stop.requested()) break;
        reload();
    }
    notifier.stopping();
    // Every round's deferred work is finished, then its history written within
    // the bound for stopping (what could not be written is reported); what waits
    // for the broker is delivered while a short grace lasts, or stays in the
    // outbox for the next start.
    worker.finish();
    writer.finish(std::chrono::seconds(now.runners[0]->config().stopTimeoutS));
    northbound.stop();
    history.close();
    plant.stop();
    std::fflush(eventsOut);
    return kOk;
}
