// A small plant to drive the poll loop in the process, with alarms the test
// decides round by round: a master that asks one question per round and a
// DC-shaped child that publishes a real 61-byte DC record (its voltage 40 V plus
// the round number) and reports its alarm table.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_plant.h"
#include "hostapp/events/event_fanout.h"
#include "hostapp/poll/poll_loop.h"
#include "kit/stop_signal.h"
#include "hostapp/poll/work_queue.h"

using namespace hostapp;

namespace nbtest {

class AlarmChild : public QORSPDevice {
public:
    AlarmChild(unsigned id, int alarms) : alarms_(alarms) {
        dataId_ = id;
        deviceType_ = "zemp-dc";
    }
    // Whether alarm `i` is active in round `round` (counting from 1).
    std::function<bool(int round, int i)> active = [](int, int) { return false; };
    // Rounds whose table is skipped, as for a count that disagrees: no report.
    std::function<bool(int round)> skipTable = [](int) { return false; };

    int LoadFromCache(const unsigned char*, int) override { return 0; }
    float Get_Value(unsigned int, const std::string&) const override { throw std::out_of_range("数据未提供"); }
    void RoundDone() override {
        ++rounds;
        unsigned char record[61] = {};
        const std::uint32_t id = dataId_;
        std::memcpy(record, &id, sizeof id);
        const float volts = 40.0f + static_cast<float>(rounds);
        std::memcpy(record + 4, &volts, sizeof volts);
        dataReady_ = true;
        SendSP(5258, record, sizeof record, false);
        alarmSeq_ = 1;
        if (skipTable(rounds)) return;
        for (int i = 0; i < alarms_; ++i)
            CheckThresholdBool(1, "T_" + std::to_string(i), "0600" + std::to_string(i), "告警" + std::to_string(i),
                               "第" + std::to_string(i + 1) + "路", active(rounds, i), alarmSeq_++);
    }
    int rounds = 0;

private:
    int alarms_;
};

class RigMaster : public PMBusProtocol {
public:
    RigMaster() {
        dataId_ = 1;
        deviceType_ = "zemp";
        child = std::make_shared<AlarmChild>(21, 3);
    }
    int LoadFromCache(const unsigned char*, int) override { return 1; }
    std::vector<std::shared_ptr<QORVDevice>> GetAllChildVDevices() override { return {child}; }
    int RefreshStatus() override {
        if (!QORSPDevice::RefreshStatus()) return 0;
        write_pmbus_cmd(0x42, 0x42);
        return 1;
    }
    int process_payload() override {
        child->RoundDone();
        Reset();
        return 0;
    }
    std::shared_ptr<AlarmChild> child;
};

// Every round answered at once; the loop reports to `sink`.
struct PlantRig {
    RigMaster master;
    fake::ScriptedLine line{[](const frame::Frame& req, int) { return fake::Answer{fake::good_answer(req), false}; }};
    WorkQueue worker;
    StopSignal stop;
    std::unique_ptr<PollLoop> loop;
    std::unique_ptr<ScopedHostServices> scope;
    long n = 0;

    void poll(EventSink& sink) {
        PollSettings s;
        s.intervalS = 0;
        loop = std::make_unique<PollLoop>(master, line, sink, worker, stop, s);
        scope = std::make_unique<ScopedHostServices>(*loop);
    }
    PollLoop::Result round() { return loop->runRound(++n); }
};

// What the northbound parts tell the console, kept for the test (any thread).
class Console : public QuietSink {
public:
    void alarmChange(const AlarmChange& c) override {
        std::lock_guard<std::mutex> lock(m_);
        changes_.push_back(c);
    }
    void round(const RoundReport& r) override {
        std::lock_guard<std::mutex> lock(m_);
        rounds_.push_back(r.result);
    }
    void error(const ErrorReport& r) override {
        std::lock_guard<std::mutex> lock(m_);
        errors_.push_back(r.what + ": " + r.text);
    }
    void notice(const std::string& what, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_);
        notices_.push_back(what + ": " + text);
    }
    std::vector<std::string> errors() const {
        std::lock_guard<std::mutex> lock(m_);
        return errors_;
    }
    std::vector<std::string> notices() const {
        std::lock_guard<std::mutex> lock(m_);
        return notices_;
    }
    std::vector<AlarmChange> changes() const {
        std::lock_guard<std::mutex> lock(m_);
        return changes_;
    }
    std::vector<std::string> rounds() const {
        std::lock_guard<std::mutex> lock(m_);
        return rounds_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> errors_, notices_, rounds_;
    std::vector<AlarmChange> changes_;
};

}  // namespace nbtest
