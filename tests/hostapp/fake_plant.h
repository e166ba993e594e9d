// A small master with two children and a scripted line, to drive the poll loop
// without the plug-in: the master asks two questions per round; the children
// publish, report one alarm and hand over their round's work the way the real
// children do (a lease on the published buffer).
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include "common/blob.h"
#include "common/round_work.h"
#include "framework/pmbus_protocol.h"
#include "hostapp/events/event_sinks.h"
#include "frame/frame_codec.h"
#include "line/serial_line.h"
#include "tests/support/temp_dir.h"

using namespace hostapp;

namespace fake {

// A file name of this test process in the test's temporary folder.
inline std::string temp_path(const std::string& name) { return testtmp::path(name); }

// A child whose record is `size` bytes: byte 0 its id, byte 1 the round number.
class Child : public QORSPDevice {
public:
    Child(unsigned id, std::string type, int publishAs, std::size_t size) : publishAs_(publishAs), size_(size) {
        dataId_ = id;
        deviceType_ = std::move(type);
    }
    int LoadFromCache(const unsigned char* bytes, int length) override {
        if (length != static_cast<int>(size_)) return 0;
        restored.assign(bytes, bytes + length);
        dataReady_ = true;
        return 1;
    }
    float Get_Value(unsigned int, const std::string& key) const override {
        if (!dataReady_) throw std::out_of_range("数据未就绪");
        if (key == "round") return static_cast<float>(rounds);
        throw std::out_of_range("数据未提供");
    }
    void RoundDone() override {
        ++rounds;
        unsigned char* b = pool_.fill(size_);
        for (std::size_t i = 0; i < size_; ++i) b[i] = static_cast<unsigned char>(i);
        b[0] = static_cast<unsigned char>(dataId_);
        b[1] = static_cast<unsigned char>(rounds);
        dataReady_ = true;
        SendSP(publishAs_, pool_.data(), static_cast<unsigned>(pool_.size()), false);
        alarmSeq_ = 1;
        CheckThresholdBool(1, "K_0", "01001", "告警", "告警" + std::to_string(dataId_), rounds % 2 == 1, alarmSeq_++);
        zemp::hand_over_round(*this, pool_.lease());
    }
    std::vector<unsigned char> restored;
    int rounds = 0;

private:
    int publishAs_;
    std::size_t size_;
    zemp::BlobPool pool_;
};

// Asks 40/42 then 41/42; ends the round after the second answer. A first answer
// with another CID1 aborts the round; an answer whose INFO starts with 0xEE is
// not taken (nothing written).
class Master : public PMBusProtocol {
public:
    Master() {
        dataId_ = 1;
        deviceType_ = "zemp";
        ac = std::make_shared<Child>(11, "zemp-ac", 5257, 69);
        rc = std::make_shared<Child>(1, "zemp-rc", 5259, 80);
    }
    int LoadFromCache(const unsigned char*, int) override { return 1; }
    std::vector<std::shared_ptr<QORVDevice>> GetAllChildVDevices() override { return {ac, rc}; }
    int RefreshStatus() override {
        if (!QORSPDevice::RefreshStatus()) return 0;
        cmdState_ = 0;
        write_pmbus_cmd(0x40, 0x42);
        return 1;
    }
    int process_payload() override {
        const unsigned length = (static_cast<unsigned>(response_[4]) | static_cast<unsigned>(response_[5]) << 8) >> 1;
        if (length > 0 && response_[6] == 0xEE) return 1;
        if (cmdState_ == 0) {
            if (response_[2] != 0x40) {
                Reset();
                return 0;
            }
            cmdState_ = 1;
            write_pmbus_cmd(0x41, 0x42);
            return 1;
        }
        if (response_[2] != 0x41) return 1;
        ac->RoundDone();
        rc->RoundDone();
        Reset();
        return 0;
    }
    std::shared_ptr<Child> ac, rc;
};

// What the unit answers to one request frame: the bytes to send back (possibly
// nothing), or `lose` to make the line fail.
struct Answer {
    Answer() = default;
    Answer(std::string b, bool l, std::string n = {}) : bytes(std::move(b)), lose(l), noise(std::move(n)) {}
    std::string bytes;
    bool lose = false;
    std::string noise;  // what the line keeps carrying after the bytes, without end
};
using Responder = std::function<Answer(const frame::Frame& request, int index)>;

// The good answer to a request: same CID1, RTN 0, one INFO byte.
inline std::string good_answer(const frame::Frame& request, std::uint8_t info = 0x01) {
    return frame::encode(0x20, 1, request.cid1, 0, &info, 1);
}

class ScriptedLine : public Line {
public:
    explicit ScriptedLine(Responder responder) : responder_(std::move(responder)) {}
    const std::string& path() const override { return path_; }
    bool isOpen() const override { return open_; }
    bool open(std::string& error) override {
        ++opens;
        if (refuseOpen) {
            error = "cannot open " + path_ + ": No such file or directory";
            return false;
        }
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    void discardInput() override { pending_.clear(); }
    bool write(const unsigned char* bytes, std::size_t length, std::string& error) override {
        if (!open_) {
            error = "not open";
            return false;
        }
        std::string chars(reinterpret_cast<const char*>(bytes), length);
        if (!chars.empty() && chars.back() == '\r') chars.pop_back();
        frame::Frame request;
        frame::decode(chars.data(), chars.size(), request);
        const Answer a = responder_(request, writes++);
        lose_ = a.lose;
        pending_ += a.bytes;
        noise_ = a.noise;
        return true;
    }
    Read read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int, std::string& error) override {
        got = 0;
        if (lose_) {
            lose_ = false;
            open_ = false;
            error = path_ + ": the port went away: Input/output error";
            return Read::Lost;
        }
        if (pending_.empty()) pending_ = noise_;
        if (pending_.empty()) return Read::Timeout;
        // Hand the bytes over in small pieces, as a serial port does.
        got = std::min<std::size_t>({capacity, pending_.size(), 7});
        std::copy(pending_.begin(), pending_.begin() + static_cast<long>(got), buffer);
        pending_.erase(0, got);
        return Read::Data;
    }

    bool refuseOpen = false;
    int opens = 0;
    int writes = 0;

private:
    Responder responder_;
    std::string path_ = "/dev/ttyFAKE0";
    std::string pending_;
    std::string noise_;
    bool open_ = true;
    bool lose_ = false;
};

// A JSON sink writing into memory; events() parses what was written so far.
class EventLog {
public:
    // Every event of the log says it comes from "test-site" at 2026-12-18 11:44:09.123 UTC.
    EventLog() : out_(open_memstream(&buffer_, &size_)), sink(out_, "test-site") {
        sink.setClock([] { return JsonSink::WallClock::time_point(std::chrono::milliseconds(kLogTimeMs)); });
    }
    static constexpr long long kLogTimeMs = 1797594249123LL;
    ~EventLog() {
        std::fclose(out_);
        std::free(buffer_);
    }
    std::vector<Json::Value> events() {
        std::fflush(out_);
        std::vector<Json::Value> all;
        const std::string text(buffer_, size_);
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t nl = text.find('\n', start);
            Json::Value v;
            std::string why;
            if (!r->parse(text.data() + start, text.data() + nl, &v, &why)) v = Json::Value("unparsed: " + why);
            all.push_back(v);
            start = nl + 1;
        }
        return all;
    }
    std::string text() {
        std::fflush(out_);
        return std::string(buffer_, size_);
    }
    // The events of one kind.
    std::vector<Json::Value> of(const std::string& kind) {
        std::vector<Json::Value> out;
        for (const Json::Value& e : events())
            if (e["event"].asString() == kind) out.push_back(e);
        return out;
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* out_;

public:
    JsonSink sink;
};

}  // namespace fake
