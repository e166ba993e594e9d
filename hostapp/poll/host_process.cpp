#include "hostapp/poll/host_process.h"

#include "hostapp/poll/run_summary.h"

#include <chrono>

#include "kit/journal_stream.h"
#include "line/port_spec.h"

namespace hostapp {

namespace {

PollSettings poll_settings(const PlantConfig& config, const HostOptions& options) {
    PollSettings settings;
    settings.timeoutMs = config.timeoutMs;
    // A recording is decoded as fast as it goes.
    settings.intervalS = options.replayPath.empty() ? config.intervalS : 0.0;
    settings.rounds = options.rounds;
    settings.queries = options.queries;
    settings.address = config.address;
    settings.lineBaud = config.baud;
    settings.port = config.port;
    return settings;
}

}  // namespace

HostProcess::HostProcess(HostSources sources, const SiteConfig& site)
    : in_(std::move(sources)),
      where_(in_.options.configPath.empty() ? "" : "configuration " + in_.options.configPath + ": "),
      replay_(!in_.options.replayPath.empty()),
      siteName_(site.site),
      processSink_(makeSink("")),
      worker_([this](const std::string& what) {
          processSink_->error(ErrorReport::of("work", "deferred work failed: " + what));
      }),
      // The export serves every plant; a reload adds and removes plants in it
      // and hands it the new site and settings (takeOver()).
      northbound_(site.northbound, site.site, *processSink_),
      writer_(history_, *processSink_) {
    northbound_.setQueries(&queries_);
    now_.site = site;
    // Before any loop starts: every outlet reads the site's severities from the
    // health board, the plants' own sinks among them.
    northbound_.health().setSeverities(site.severities);
    severities_ = &northbound_.health().severityTable();
}

std::unique_ptr<EventSink> HostProcess::makeSink(const std::string& name) const {
    if (in_.options.json) {
        auto sink = std::make_unique<JsonSink>(in_.eventsOut, siteName_, name);
        sink->setSeverities(severities_);
        return sink;
    }
    auto sink = std::make_unique<HumanSink>(in_.eventsOut, stderr, in_.options.trace, name);
    sink->setSeverities(severities_);
    return sink;
}

// Each plant's line. With --record (one plant), every line polled stands behind
// the recording, from its first opening on; with --replay, the recording's
// answers stand in for the line.
std::unique_ptr<Line> HostProcess::lineFor(const PlantConfig& config, std::string& identity) {
    if (replay_) {
        auto played = std::make_unique<ReplayLine>(in_.recording, [](const std::string& text) {
            journal::write_line(stderr, journal::Priority::Warning, "zemp-host: replay: " + text);
        });
        replayLine_ = played.get();
        identity = "replay " + in_.options.replayPath;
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
    std::unique_ptr<Line> line = make_line(port, config.baud, stop_.fd());
    if (!recorder_.isOpen()) return line;
    EventSink& process = *processSink_;
    return std::make_unique<RecordingLine>(std::move(line), recorder_, [&process](const std::string& failure) {
        process.error(ErrorReport::of("record", failure));
    });
}

void HostProcess::openHistory(const std::string& path) {
    history_.close();
    storing_ = false;
    northbound_.setHistory(path);
    if (path.empty()) return;
    std::string message;
    switch (history_.open(path, message)) {
        case HistoryStore::Open::Ready:
            storing_ = true;
            if (!message.empty()) processSink_->error(ErrorReport::history(message));
            break;
        case HistoryStore::Open::Later:
            storing_ = true;
            processSink_->error(
                ErrorReport::history(message + "; the children are not restored, storing starts once it can"));
            break;
        case HistoryStore::Open::Refused:
            processSink_->error(ErrorReport::history(message + "; polling goes on without history"));
            break;
    }
}

// Alarm changes, MQTT and metrics stand between each plant's loop and its console.
EventSink& HostProcess::outputFor(const PlantSetup& setup) {
    Output& o = outputs_[setup.name];
    if (o.events) return *o.events;
    o.console = makeSink(setup.name);
    // A plant a reload adds is in the export from its first round.
    o.events = &northbound_.plant(setup.name, setup.config.intervalS, *o.console);
    return *o.events;
}

// A runner for each plant (nothing opened yet).
HostProcess::Polling HostProcess::pollingOf(const Json::Value& file, const SiteConfig& site,
                                            std::vector<PlantSetup>& plants) {
    Polling p;
    p.several = file.isMember("plants");
    p.site = site;
    for (PlantSetup& setup : plants) {
        EventSink& events = outputFor(setup);
        PollSettings settings = poll_settings(setup.config, in_.options);
        settings.plant = setup.name;
        std::string identity;
        std::unique_ptr<Line> line = lineFor(setup.config, identity);
        p.runners.push_back(std::make_unique<PlantRunner>(std::move(setup), std::move(line), identity, events, worker_,
                                                          stop_, settings, &history_));
    }
    return p;
}

// Every plant's master made and configured; false with the line and the status.
bool HostProcess::configure(Polling& p, std::string& why, int& status) {
    for (std::size_t i = 0; i < p.runners.size(); ++i) {
        p.runners[i]->setHistory(storing_ ? &history_ : nullptr, storing_ ? &writer_ : nullptr);
        bool refused = false;
        if (p.runners[i]->configure(plugin_, why, refused)) {
            p.runners[i]->setNotifier(&notifier_);
            p.runners[i]->loop().setQueries(&queries_.of(p.runners[i]->name()));
            continue;
        }
        std::string line = refused ? where_ : std::string();
        if (p.several) line += "plants[" + std::to_string(i) + "] (" + p.runners[i]->name() + "): ";
        line += why;
        why = line;
        status = refused ? kExitConfig : kExitPlugin;
        return false;
    }
    return true;
}

bool HostProcess::open(const Json::Value& file, std::vector<PlantSetup>& setups, int& status, std::string& error) {
    status = kExitConfig;
    // --record takes the line of one plant.
    const PlantConfig& first = setups.front().config;
    if (!in_.options.recordPath.empty() &&
        !recorder_.open(in_.options.recordPath, first.port, first.baud, first.master, error))
        return false;
    if (!northbound_.prepare(error)) return false;
    now_ = pollingOf(file, now_.site, setups);
    status = kExitPort;
    if (!now_.several && !now_.runners[0]->openLine(error)) return false;
    const std::string pluginPath = in_.options.pluginPath.empty() ? default_plugin_path() : in_.options.pluginPath;
    status = kExitPlugin;
    if (!plugin_.load(pluginPath, error)) return false;
    openHistory(now_.site.history);
    history_.setRetention(now_.site.retention);
    status = kExitOk;
    if (!configure(now_, error, status)) return false;
    // Offline, the time that passes is the recording's: failures that repeat are
    // held back and told as they were at the site.
    if (ReplayLine* played = replayLine_) {
        now_.runners[0]->loop().setClock([played] {
            return PollLoop::Clock::time_point(std::chrono::duration_cast<PollLoop::Clock::duration>(
                std::chrono::duration<double>(played->recordedSeconds())));
        });
        now_.runners[0]->loop().timeFromFirstRequest();
    }
    return true;
}

int HostProcess::summarise() const {
    std::vector<PlantTally> tallies;
    for (const auto& runner : now_.runners) tallies.push_back({runner->name(), runner->loop().tally()});
    const bool failed = run_failed(tallies);
    journal::write_line(stderr, failed ? journal::Priority::Error : journal::Priority::Notice,
                        "zemp-host: " + run_summary(in_.options.rounds, tallies));
    return failed ? kExitRoundsFailed : kExitOk;
}

// The outputs of plants the configuration in use does not poll (those a reload
// removed, or made for a configuration it then refused) leave the export.
void HostProcess::dropUnpolled() {
    for (auto it = outputs_.begin(); it != outputs_.end();) {
        bool polled = false;
        for (const auto& runner : now_.runners) polled = polled || runner->name() == it->first;
        if (polled) {
            ++it;
            continue;
        }
        northbound_.removePlant(it->first);
        it = outputs_.erase(it);
    }
}

void HostProcess::refuse(const std::string& why) {
    dropUnpolled();
    processSink_->error(ErrorReport::of("reload", why + "; polling goes on with the previous configuration"));
    notifier_.reloaded("configuration refused");
}

// The file read and checked again, and a runner made and configured for each of
// its plants; false with the reason (every other fault of the file is told).
bool HostProcess::readAgain(Polling& next, std::string& why) {
    const HostOptions& options = in_.options;
    Json::Value file;
    SiteConfig site;
    std::vector<PlantSetup> plants;
    std::vector<std::string> faults;
    if (!read_config_file(options.configPath, file, why)) return false;
    if ((options.simulate || recorder_.isOpen()) && file.isMember("plants")) {
        why = where_ + (options.simulate ? "--simulate" : "--record") + " takes one plant, not \"plants\"";
        return false;
    }
    if (!plant_setups(file, options, !options.simulate, site, plants, in_.document, faults)) {
        // Every fault of the file, the last with what happens now.
        for (std::size_t i = 0; i + 1 < faults.size(); ++i) processSink_->error(ErrorReport::of("reload", faults[i]));
        why = faults.back();
        return false;
    }
    if (options.simulate) plants[0].config.port = in_.plant.portPath();
    next = pollingOf(file, site, plants);
    int ignored = kExitOk;
    return configure(next, why, ignored);
}

// The lines handed from the runners in use to the next ones; false (polling as it
// was) when the new port of a single plant cannot be opened.
bool HostProcess::moveLines(Polling& next, std::string& why) {
    if (now_.several || next.several) {
        // Each plant's line is opened at its next round.
        for (const auto& runner : now_.runners) runner->line().close();
        return true;
    }
    // Another port is opened before the one in use is let go, so that a port that
    // cannot be opened leaves polling as it was; the same port is closed first
    // and reopened with its new settings (the loop reopens it at the next round
    // when that fails now).
    PlantRunner& before = *now_.runners[0];
    PlantRunner& after = *next.runners[0];
    const bool samePort = after.port() == before.port();
    std::string error;
    if (!samePort && !after.openLine(error)) {
        why = where_ + error;
        return false;
    }
    before.line().close();
    if (samePort && !after.openLine(error)) outputs_[after.name()].events->error(ErrorReport::port(error));
    return true;
}

// Polling goes on with `next` from each plant's next round.
void HostProcess::takeOver(Polling next) {
    // What waits for the old history is written first when the new configuration
    // keeps none; otherwise it goes on waiting, for the history in use from now on.
    if (next.site.history.empty()) writer_.finish(std::chrono::seconds(now_.site.stopTimeoutS));
    writer_.hold();
    if (next.site.history != now_.site.history) openHistory(next.site.history);
    history_.setRetention(next.site.retention);
    for (const auto& runner : next.runners)
        runner->setHistory(storing_ ? &history_ : nullptr, storing_ ? &writer_ : nullptr);
    // A plant polled before goes on with its round numbers and schedule.
    for (const auto& after : next.runners)
        for (const auto& before : now_.runners)
            if (before->name() == after->name()) after->continueFrom(*before);
    now_ = std::move(next);
    // A plant no longer polled leaves the export; the export follows the new
    // site and settings (what its outbox holds is delivered or kept).
    dropUnpolled();
    processSink_->notice("reloaded", "configuration " + in_.options.configPath + " reloaded");
    northbound_.reload(now_.site.northbound, now_.site.site);
    // The site's severities as the new configuration gives them, told by every
    // outlet from now on (the pages and scrapes read them while this runs).
    northbound_.health().setSeverities(now_.site.severities);
    for (const auto& runner : now_.runners) outputs_[runner->name()].events->reconfigured();
    for (const auto& runner : now_.runners) runner->restore();
    if (storing_) writer_.start();
    notifier_.reloaded("configuration reloaded");
}

// Reads and checks the configuration file again; with a good one, polling goes on
// with it from each plant's next round, else with the one in use.
void HostProcess::reload() {
    notifier_.reloading();
    // The finished rounds' work is run and its history saved under the old
    // configuration first.
    worker_.drain();
    if (in_.options.configPath.empty() || replay_) {
        processSink_->notice("reloaded", "no configuration file to read again; polling goes on unchanged");
        notifier_.reloaded("configuration unchanged");
        return;
    }
    Polling next;
    std::string why;
    if (!readAgain(next, why) || !moveLines(next, why)) {
        next.runners.clear();  // before the outputs made for them go
        return refuse(why);
    }
    takeOver(std::move(next));
}

void HostProcess::run() {
    for (const auto& runner : now_.runners) runner->restore();
    worker_.start();
    northbound_.start();
    writer_.start();
    stop_.installHandlers();
    for (;;) {
        for (const auto& runner : now_.runners) runner->start();
        for (const auto& runner : now_.runners) runner->join();
        if (!stop_.takeReload() || stop_.requested()) break;
        reload();
    }
    notifier_.stopping();
    // Every round's deferred work is finished, then its history written within
    // the bound for stopping (what could not be written is reported); what waits
    // for the broker is delivered while a short grace lasts, or stays in the
    // outbox for the next start.
    worker_.finish();
    writer_.finish(std::chrono::seconds(now_.site.stopTimeoutS));
    northbound_.stop();
    history_.close();
}

}  // namespace hostapp
