// SimulatedPlant over the simulator library: a scenario served on a
// pseudo-terminal by a thread of this process.
#include "hostapp/simulate/simulated_plant.h"

#include "hostapp/config/host_config.h"
#include "sim/pty_server.h"
#include "sim/scenario.h"

namespace hostapp {

// Keeps the simulator's types out of the header. server is null until start() and, being declared
// after scenario, is destroyed before it.
struct SimulatedPlant::State {
    sim::Scenario scenario;
    std::unique_ptr<sim::PtyServer> server;
};

SimulatedPlant::SimulatedPlant() : state_(std::make_unique<State>()) {}

SimulatedPlant::~SimulatedPlant() { stop(); }

// Comes before warnings(), hostConfig() and start(), which all read the scenario stored here.
// error is written only on failure.
bool SimulatedPlant::loadScenario(const std::string& path, std::string& error) {
    if (path.empty()) {
        state_->scenario = sim::default_scenario();
        return true;
    }
    std::string why;
    if (!sim::load_scenario(path, state_->scenario, why)) {
        error = why;  // names the file
        return false;
    }
    return true;
}

std::vector<std::string> SimulatedPlant::warnings() const { return sim::scenario_warnings(state_->scenario); }

Json::Value SimulatedPlant::hostConfig() const { return sim::host_config(state_->scenario); }

bool SimulatedPlant::start(const PlantConfig& config, std::string& error) {
    // A repeated start() replaces, and so destroys, the previous server.
    state_->server = std::make_unique<sim::PtyServer>(state_->scenario);
    // The simulated unit answers at the line's own pace.
    state_->server->pace_baud = static_cast<unsigned>(config.baud);
    std::string why;
    if (!state_->server->start(why)) {
        error = "cannot start the plant simulator: " + why;
        // With the failed server dropped, portPath() returns an empty string instead of asking it
        // for a path.
        state_->server.reset();
        return false;
    }
    return true;
}

std::string SimulatedPlant::portPath() const { return state_->server ? state_->server->path() : std::string(); }

// Does nothing before a successful start(). The server object is kept, so portPath() still asks it
// afterwards.
void SimulatedPlant::stop() {
    if (state_ && state_->server) state_->server->stop();
}

}  // namespace hostapp
