#include "hostapp/poll/plant_runner.h"

#include <cstdlib>
#include <exception>

#include "hostapp/poll/plugin_loader.h"
#include "kit/stop_signal.h"

namespace hostapp {

namespace {

long device_of(const std::vector<std::string>& args) {
    // Every log line of the devices carries the device's data id first.
    if (args.empty()) return 0;
    char* end = nullptr;
    const long v = std::strtol(args[0].c_str(), &end, 10);
    return end && *end == '\0' ? v : 0;
}

}  // namespace

PlantRunner::PlantRunner(PlantSetup setup, std::unique_ptr<Line> line, std::string port, EventSink& events,
                         WorkQueue& worker, const StopSignal& stop, PollSettings settings, HistoryStore* history)
    : setup_(std::move(setup)),
      events_(events),
      worker_(worker),
      stop_(stop),
      settings_(std::move(settings)),
      history_(history),
      port_(std::move(port)),
      line_(std::move(line)) {}

PlantRunner::~PlantRunner() {
    if (thread_.joinable()) thread_.join();
}

bool PlantRunner::configure(const PluginLibrary& plugin, std::string& error, bool& refused) {
    refused = false;
    master_ = plugin.createMaster(error);
    if (!master_) return false;
    loop_ = std::make_unique<PollLoop>(*master_, *line_, events_, worker_, stop_, settings_, history_, writer_);
    EventSink& events = events_;
    controller_ = std::make_shared<ServicesController>(
        *loop_, [&events](const char* format, const std::vector<std::string>& args) {
            events.log(device_of(args), format ? format : "", render_log_text(format, args));
        });
    master_->Init(controller_, setup_.config.dataId, setup_.config.master);
    refused = true;
    try {
        if (master_->InitSetting(setup_.config.master)) return true;
        error = "the master refused the configuration";
    } catch (const std::exception& e) {
        error = std::string("the master cannot use the configuration: ") + e.what();
    }
    return false;
}

bool PlantRunner::openLine(std::string& error) { return line_->open(error); }

void PlantRunner::setHistory(HistoryStore* history, HistoryWriter* writer) {
    history_ = history;
    writer_ = writer;
    if (loop_) loop_->setHistory(history, writer);
}

void PlantRunner::restore() { loop_->restoreFromHistory(); }

void PlantRunner::continueFrom(const PlantRunner& before) {
    loop_->continueFrom(before.loop_->roundsRun(), before.loop_->nextRound());
    loop_->continueTally(before.loop_->tally());
}

void PlantRunner::setNotifier(ServiceNotifier* notifier) { loop_->setNotifier(notifier); }

void PlantRunner::start() {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { rounds_ = loop_->run(); });
}

long PlantRunner::join() {
    if (thread_.joinable()) thread_.join();
    return rounds_;
}

}  // namespace hostapp
