/*
 * Passes questions from other threads to a plant's own thread through a bounded queue, and keeps
 * one such queue per plant name, made when first asked for and kept as long as the board, so a
 * reference handed out stays good.
 */
#include "hostapp/events/plant_queries.h"

namespace hostapp {

bool PlantQueries::post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) return false;
    waiting_.push_back(std::move(task));
    return true;
}

bool PlantQueries::anyWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !waiting_.empty();
}

void PlantQueries::runWaiting(const Devices& children) {
    std::deque<Task> now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out under the lock and run without it, so a slow task holds up no post().
        now.swap(waiting_);
    }
    for (Task& t : now) t(children);
}

PlantQueries& PlantQueryBoard::of(const std::string& plant) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<PlantQueries>& q = plants_[plant];
    if (!q) q = std::make_unique<PlantQueries>();
    return *q;
}

PlantQueries* PlantQueryBoard::find(const std::string& plant) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plants_.find(plant);
    return it == plants_.end() ? nullptr : it->second.get();
}

}  // namespace hostapp
