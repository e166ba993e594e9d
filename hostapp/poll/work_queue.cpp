/*
 * Runs queued callables one at a time on a single thread, outside the lock. push() and finish()
 * wake loop() through wake_, and loop() signals idle_ for drain(). Before start() and after
 * finish() there is no worker, so push() runs its item on the caller's thread.
 */
#include "hostapp/poll/work_queue.h"

#include <exception>

namespace hostapp {

WorkQueue::WorkQueue(ErrorSink onError) : onError_(std::move(onError)) {}

WorkQueue::~WorkQueue() { finish(); }

void WorkQueue::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

// The sink itself must not throw: on the worker that would escape the thread function and
// terminate the program.
void WorkQueue::runOne(std::function<void()>& item) {
    try {
        item();
    } catch (const std::exception& e) {
        if (onError_) onError_(e.what());
    } catch (...) {
        if (onError_) onError_("unknown exception");
    }
}

void WorkQueue::push(std::function<void()> item) {
    if (!item) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
        lock.unlock();
        runOne(item);
        lock.lock();
        ++completed_;
        return;
    }
    queue_.push_back(std::move(item));
    wake_.notify_one();
}

void WorkQueue::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping and nothing left
        std::function<void()> item = std::move(queue_.front());
        queue_.pop_front();
        // The queue is already empty while the last item runs, so drain() needs this flag to go on
        // waiting for it.
        running_ = true;
        lock.unlock();
        runOne(item);
        item = nullptr;  // release the device before the next item
        lock.lock();
        running_ = false;
        ++completed_;
        if (queue_.empty()) idle_.notify_all();
    }
    idle_.notify_all();
}

// Must not be called from a queued item: running_ stays true until that item returns.
void WorkQueue::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !started_ || (queue_.empty() && !running_); });
}

void WorkQueue::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        stopping_ = true;
    }
    // The lock is released before the join, as loop() needs it to empty the queue and leave.
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    idle_.notify_all();
}

std::size_t WorkQueue::completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

}  // namespace hostapp
