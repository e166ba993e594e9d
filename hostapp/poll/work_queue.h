// The worker thread that runs the devices' deferred threshold work.
//
// The polling thread only queues; the worker runs items in the order they came.
// finish() runs everything still queued and then joins, so a stop never drops a
// round's evaluation or its history.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace hostapp {

class WorkQueue {
public:
    // Told about an item that threw; the worker carries on with the next one.
    using ErrorSink = std::function<void(const std::string& what)>;

    explicit WorkQueue(ErrorSink onError = {});
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void start();
    void push(std::function<void()> item);
    // Runs what is queued, then stops the worker. Items pushed afterwards run at
    // once on the caller's thread.
    void finish();
    // Waits until everything queued so far has run.
    void drain();
    std::size_t completed() const;

private:
    void loop();
    void runOne(std::function<void()>& item);

    ErrorSink onError_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t completed_ = 0;
    bool running_ = false;  // an item is being run
    bool stopping_ = false;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace hostapp
