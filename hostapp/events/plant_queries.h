// Questions for a plant's devices from outside its polling thread (the control
// socket's `get`): each is run on the plant's own thread between exchanges,
// while its loop waits for the next round, so that a device is never asked
// while it talks to the line.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/qor_device.h"

namespace hostapp {

class PlantQueries {
public:
    using Devices = std::vector<std::shared_ptr<QORVDevice>>;
    using Task = std::function<void(const Devices& children)>;
    static constexpr std::size_t kMaxWaiting = 8;

    // False when kMaxWaiting questions wait already.
    bool post(Task task);
    bool anyWaiting();
    // Runs every question waiting, on the caller's (the plant's) thread.
    void runWaiting(const Devices& children);

private:
    std::mutex mutex_;
    std::deque<Task> waiting_;
};

// One PlantQueries per plant name, kept across reloads.
class PlantQueryBoard {
public:
    PlantQueries& of(const std::string& plant);
    // Null for a plant never polled.
    PlantQueries* find(const std::string& plant);

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<PlantQueries>> plants_;
};

}  // namespace hostapp
