// A host that keeps each round's deferred work for the test to run on a thread of
// its own, while the next rounds go on; what it publishes and saves is kept under
// a lock.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "host/host_services.h"

class ThreadedHost : public HostServices {
public:
    std::mutex m;
    std::vector<std::vector<unsigned char>> published, saved;
    std::vector<std::function<void()>> work;

    void publish(QORVDevice&, int, const unsigned char* b, unsigned int n, bool) override {
        std::lock_guard<std::mutex> lock(m);
        published.emplace_back(b, b + n);
    }
    void deferWork(QORVDevice&, std::function<void()> w) override {
        std::lock_guard<std::mutex> lock(m);
        work.push_back(std::move(w));
    }
    void saveHistory(QORVDevice&, const unsigned char* b, unsigned int n) override {
        std::lock_guard<std::mutex> lock(m);
        saved.emplace_back(b, b + n);
    }
};
