// SimulatedPlant when the simulator is not part of the build.
#include "hostapp/simulate/simulated_plant.h"

// Empty but complete, as the unique_ptr's destructor requires; the defaulted constructor leaves
// state_ null.
struct SimulatedPlant::State {};

SimulatedPlant::SimulatedPlant() = default;
SimulatedPlant::~SimulatedPlant() = default;

// Refuses even the empty path, so --simulate ends with this message and the configuration exit
// status.
bool SimulatedPlant::loadScenario(const std::string&, std::string& error) {
    error = "this zemp-host was built without the plant simulator";
    return false;
}

std::vector<std::string> SimulatedPlant::warnings() const { return {}; }
Json::Value SimulatedPlant::hostConfig() const { return Json::Value(); }
bool SimulatedPlant::start(const HostConfig&, std::string& error) {
    error = "this zemp-host was built without the plant simulator";
    return false;
}
std::string SimulatedPlant::portPath() const { return std::string(); }
// Called when polling ends, simulated or not, so it must accept having nothing to stop.
void SimulatedPlant::stop() {}
