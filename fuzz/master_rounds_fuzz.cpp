// Whole response sequences through a configured master and its children.
//
// Input: [AC units 0..3] [DC units 0..4] [flags: bit 0 the host marked the master
// ready, bit 1 protocol version 0x21, bit 2 the template's floating-point round
// over the template children instead of ZEMP's], then a list of events, each
// [CID1] [RTN] [L] [INFO: L bytes]. L 0xFF is followed by two more length bytes
// (most significant first, up to the longest INFO a frame carries). RTN 0 is a
// response, RTN 0xEE a time-out (the host resets the line, no bytes), RTN 0xEF the
// host running the deferred work it holds (no bytes), any other RTN an error
// response. Before each response the host starts a round when none is open.
//
// Checks: process_payload answers 0 or 1; children publish only inside the call
// that ends a round in its last state, and then every child exactly once, in
// order, with the blob length its record implies and the record's own bytes; a
// round ended anywhere else publishes nothing; every saved history entry is the
// blob its device published in that round; the bytes a child handed to SendSP
// are still those bytes, at the pointer it handed over, until that child's next
// publication (checked before every response, after the host's work and at the
// end).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include <json/value.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/template_children.h"
#include "testhost/recording_host.h"
#include "master/zemp.h"

namespace {

const char* const kTarget = "master rounds fuzz";

struct Publication {
    const QORVDevice* device;
    int dataId;
    std::vector<unsigned char> bytes;
};

// A lean host: publications and saved history in order, deferred work queued.
struct Host : HostServices {
    bool inPayload = false;
    std::vector<Publication> published;  // during the current process_payload
    std::map<const QORVDevice*, std::deque<std::vector<unsigned char>>> unsaved;
    std::deque<std::function<void()>> work;
    std::size_t rounds = 0;
    // Each child's last publication: the pointer it handed over and the bytes there.
    std::map<const QORVDevice*, std::pair<const unsigned char*, std::vector<unsigned char>>> handedOver;

    void publish(QORVDevice& device, int dataId, const unsigned char* bytes, unsigned int length, bool) override {
        if (!inPayload) fuzzing::fail(kTarget, "a child published outside the handling of a response");
        published.push_back(Publication{&device, dataId, std::vector<unsigned char>(bytes, bytes + length)});
        unsaved[&device].emplace_back(bytes, bytes + length);
        handedOver[&device] = {bytes, std::vector<unsigned char>(bytes, bytes + length)};
    }
    void checkHandedOver() const {
        for (const auto& entry : handedOver) {
            const auto& [pointer, bytes] = entry.second;
            if (!bytes.empty() && std::memcmp(pointer, bytes.data(), bytes.size()) != 0)
                fuzzing::fail(kTarget, "bytes handed to SendSP changed before the child's next round");
        }
    }
    void deferWork(QORVDevice&, std::function<void()> w) override { work.push_back(std::move(w)); }
    void saveHistory(QORVDevice& device, const unsigned char* bytes, unsigned int length) override {
        std::deque<std::vector<unsigned char>>& q = unsaved[&device];
        if (q.empty()) fuzzing::fail(kTarget, "history saved for a round that published nothing");
        if (q.front() != std::vector<unsigned char>(bytes, bytes + length))
            fuzzing::fail(kTarget, "the history saved is not the blob published in that round");
        q.pop_front();
    }
    void runWork() {
        while (!work.empty()) {
            std::function<void()> w = std::move(work.front());
            work.pop_front();
            w();
        }
    }
};

Host* g_host = nullptr;

using fuzzing::FloatAC;
using fuzzing::FloatDC;
using fuzzing::FloatRC;

struct TemplateMaster : PMBusPower<FloatAC, FloatDC, FloatRC> {
    TemplateMaster() : PMBusPower(std::vector<std::string>{"ZEMP"}) {}
};

// A master whose every response is checked. ZEMP's round ends complete only in its
// last state; the template's ends complete wherever it ends except in the first
// state (which only aborts).
template <typename Base>
struct Master : Base {
    int process_payload() override {
        const int state = this->cmdState_;
        g_host->published.clear();
        g_host->inPayload = true;
        const int result = Base::process_payload();
        g_host->inPayload = false;
        if (result != 0 && result != 1) fuzzing::fail(kTarget, "process_payload answered " + std::to_string(result));
        const bool completed =
            result == 0 && (std::is_same_v<Base, ZEMP> ? state == zemp::DC_PARAM : state != zemp::AC_ANALOG);
        if (!completed) {
            if (!g_host->published.empty())
                fuzzing::fail(kTarget, "children published in a round that did not end complete");
            return result;
        }
        checkRound();
        ++g_host->rounds;
        return result;
    }

    // Every child once, AC units, DC units, the rectifier group, each with its blob.
    void checkRound() const {
        const std::vector<Publication>& p = g_host->published;
        if (p.size() != this->acDevices_.size() + this->dcDevices_.size() + 1)
            fuzzing::fail(kTarget, "a completed round published " + std::to_string(p.size()) + " blobs");
        std::size_t i = 0;
        for (const auto& ac : this->acDevices_) {
            const Publication& b = p[i++];
            if (b.device != ac.get() || b.dataId != 5257) fuzzing::fail(kTarget, "an AC blob out of order");
            if (b.bytes.size() < 33 || b.bytes.size() != 33 + 36u * b.bytes[16])
                fuzzing::fail(kTarget, "an AC blob whose length its channel count does not imply");
            if (b.bytes != fuzzing::image(ac->tele, ac->channels))
                fuzzing::fail(kTarget, "an AC blob is not its record");
        }
        for (const auto& dc : this->dcDevices_) {
            const Publication& b = p[i++];
            if (b.device != dc.get() || b.dataId != 5258) fuzzing::fail(kTarget, "a DC blob out of order");
            const std::vector<unsigned char> record(zemp::bytes_of(dc->tele),
                                                    zemp::bytes_of(dc->tele) + sizeof dc->tele);
            if (b.bytes.size() != 61 || b.bytes != record)
                fuzzing::fail(kTarget, "a DC blob is not its 61-byte record");
        }
        const auto& rc = this->rcDevice_;
        const Publication& b = p[i];
        if (b.device != rc.get() || b.dataId != 5259) fuzzing::fail(kTarget, "the rectifier blob out of order");
        if (b.bytes.size() < 61 || b.bytes.size() != 61 + 19u * b.bytes[53])
            fuzzing::fail(kTarget, "a rectifier blob whose length its module count does not imply");
        if (b.bytes != fuzzing::image(rc->tele, rc->channels))
            fuzzing::fail(kTarget, "the rectifier blob is not its record");
    }
};

Json::Value configuration(unsigned ac, unsigned dc) {
    Json::Value config(Json::objectValue);
    config["acSetting"] = Json::Value(Json::arrayValue);
    for (unsigned i = 0; i < ac; ++i) config["acSetting"][i]["data_id"] = 11 + i;
    config["dcSetting"] = Json::Value(Json::arrayValue);
    for (unsigned i = 0; i < dc; ++i) config["dcSetting"][i]["data_id"] = 21 + i;
    config["rcSetting"] = Json::Value(Json::objectValue);
    return config;
}

template <typename Base>
void run(const std::uint8_t* data, std::size_t size) {
    Host host;
    g_host = &host;
    ScopedHostServices scope(host);

    auto master = std::make_shared<Master<Base>>();
    master->Init(fuzzing::rendering_controller(), 1, Json::Value());
    if (!master->InitSetting(configuration(data[0] % 4, data[1] % 5)))
        fuzzing::fail(kTarget, "the master refused its configuration");
    master->dataReady_ = (data[2] & 1) != 0;
    if (data[2] & 2) master->protocolVersion_ = 0x21;

    std::size_t at = 3;
    while (at + 3 <= size) {
        const std::uint8_t cid1 = data[at];
        const std::uint8_t rtn = data[at + 1];
        std::size_t length = data[at + 2];
        at += 3;
        if (length == 0xFF && at + 2 <= size) {
            length = (static_cast<std::size_t>(data[at]) << 8 | data[at + 1]) % (PMBusProtocol::kMaxInfoBytes + 1);
            at += 2;
        }
        if (rtn == 0xEE) {
            master->Reset();
            continue;
        }
        if (rtn == 0xEF) {
            host.runWork();
            host.checkHandedOver();
            continue;
        }
        if (length > size - at) length = size - at;
        const std::vector<std::uint8_t> info(data + at, data + at + length);
        at += length;
        if (!master->IsProcessing()) master->RefreshStatus();
        host.checkHandedOver();
        inject_response(*master, cid1, rtn, info, master->protocolVersion_);
    }
    host.checkHandedOver();
    host.runWork();
    host.checkHandedOver();
    for (const auto& entry : host.unsaved)
        if (!entry.second.empty()) fuzzing::fail(kTarget, "a published round was never saved as history");
    g_host = nullptr;
}

}  // namespace

// The template's round pauses 20 ms before each response for the plant's sake; a
// fuzz run has no plant to wait for.
extern "C" int usleep(useconds_t) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    if (data[2] & 4) {
        run<TemplateMaster>(data, size);
    } else {
        run<ZEMP>(data, size);
    }
    return 0;
}
