// The built-in plant simulator for --simulate: it serves a pseudo-terminal that
// zemp-host opens through its real serial code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace hostapp {

struct PlantConfig;

class SimulatedPlant {
public:
    SimulatedPlant();
    ~SimulatedPlant();
    SimulatedPlant(const SimulatedPlant&) = delete;
    SimulatedPlant& operator=(const SimulatedPlant&) = delete;

    // The scenario of a file, or the built-in one for an empty path.
    bool loadScenario(const std::string& path, std::string& error);
    // What in the scenario will trouble the rounds even without a fault.
    std::vector<std::string> warnings() const;
    // The configuration that matches the scenario (used without --config).
    Json::Value hostConfig() const;
    // Starts serving; portPath() is then the pseudo-terminal to open.
    bool start(const PlantConfig& config, std::string& error);
    std::string portPath() const;
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hostapp
