// One plant: its master made from the plug-in, its line, and the loop that polls
// it, on a thread of its own.
//
// zemp-host runs one runner per plant of its configuration, all at once; the
// runners share the plug-in, the worker thread that runs the deferred work, the
// history and the stop request, and nothing else: each plant has its own
// schedule, its own time-outs and its own reconnects, so one plant whose line
// fails or stalls never holds up another's rounds. The master's controller names
// the runner's loop as the services of the master and its children, so each
// device reaches its own plant's loop whichever thread it is called on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostapp/config/host_config.h"
#include "hostapp/poll/poll_loop.h"
#include "line/serial_line.h"

class StopSignal;

namespace hostapp {

class HistoryStore;
class HistoryWriter;
class PluginLibrary;
class ServiceNotifier;
class WorkQueue;

class PlantRunner {
public:
    // `line` is the plant's line (not opened yet), `port` its identity
    // (PortSpec::identity); `events` takes what the plant reports (its name is
    // the sink's to add).
    PlantRunner(PlantSetup setup, std::unique_ptr<Line> line, std::string port, EventSink& events, WorkQueue& worker,
                const StopSignal& stop, PollSettings settings, HistoryStore* history);
    ~PlantRunner();
    PlantRunner(const PlantRunner&) = delete;
    PlantRunner& operator=(const PlantRunner&) = delete;

    // Where the plant's history is read from and written to (both null: none);
    // while no round runs.
    void setHistory(HistoryStore* history, HistoryWriter* writer);
    // Makes the master through the plug-in and hands it the plant's
    // configuration. False with the reason; `refused` tells that the master
    // refused the configuration (rather than the plug-in making no master).
    bool configure(const PluginLibrary& plugin, std::string& error, bool& refused);
    // Opens the line now rather than at the first round; false with the reason.
    bool openLine(std::string& error);
    // Gives every child its newest stored blob (before the rounds start).
    void restore();
    // After a reload: the round numbers and the schedule go on from `before`'s.
    void continueFrom(const PlantRunner& before);
    void setNotifier(ServiceNotifier* notifier);
    // Polls on the runner's own thread until the asked rounds are done, a stop or
    // a reload request; may be called again after join() to go on.
    void start();
    // Waits for the thread; the number of rounds run so far.
    long join();

    const std::string& name() const { return setup_.name; }
    const PlantConfig& config() const { return setup_.config; }
    // The identity of its port.
    const std::string& port() const { return port_; }
    PollLoop& loop() { return *loop_; }
    Line& line() { return *line_; }

private:
    PlantSetup setup_;
    EventSink& events_;
    WorkQueue& worker_;
    const StopSignal& stop_;
    PollSettings settings_;
    HistoryStore* history_;
    HistoryWriter* writer_ = nullptr;
    std::string port_;
    std::unique_ptr<Line> line_;
    std::shared_ptr<ServicesController> controller_;
    std::shared_ptr<QORSPDevice> master_;
    std::unique_ptr<PollLoop> loop_;
    std::thread thread_;
    long rounds_ = 0;
};

}  // namespace hostapp
