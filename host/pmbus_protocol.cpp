// The protocol engine: request frames out, response frames in.

#include "framework/pmbus_protocol.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "frame/frame_codec.h"
#include "host/host_services.h"

static_assert(PMBusProtocol::kMaxInfoBytes == frame::kMaxInfo, "one limit for engine and codec");

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZEMP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZEMP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZEMP_POISON(p, n) ((void)(p), (void)(n))
#define ZEMP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

struct PMBusEngine {
    // The decoded response. One buffer for the engine's life, so response_ never
    // moves; in the sanitizer build the bytes past the last frame's INFO are
    // poisoned, so that a device reading beyond L is reported at once.
    static constexpr std::size_t kCapacity = (6 + PMBusProtocol::kMaxInfoBytes + 7) / 8 * 8;

    frame::Assembler assembler;
    frame::Frame decoded;
    // The last request written, without its '\r': what its echo looks like.
    std::string request;
    alignas(8) unsigned char response[kCapacity] = {};

    PMBusEngine() { use(0); }
    ~PMBusEngine() { ZEMP_UNPOISON(response, kCapacity); }

    // Makes bytes 0 .. 6 + infoLength readable and the rest not.
    unsigned char* use(std::size_t infoLength) {
        ZEMP_UNPOISON(response, kCapacity);
        ZEMP_POISON(response + 6 + infoLength, kCapacity - 6 - infoLength);
        return response;
    }
};

// Before the first frame, response_ describes an empty response (CID1 0, RTN 0, L 0).
PMBusProtocol::PMBusProtocol() : engine_(new PMBusEngine) { response_ = engine_->response; }

PMBusProtocol::~PMBusProtocol() { delete engine_; }

bool PMBusProtocol::InitSetting(const Json::Value& config) {
    if (!config.isObject()) return config.isNull();
    const Json::Value& a = config["address"];
    if (a.isNull()) return true;
    // isUInt() before asUInt(): a number beyond 32 bits (or a negative one) would
    // make the conversion throw.
    if (!a.isUInt() || a.asUInt() > 255) return false;
    address_ = static_cast<unsigned char>(a.asUInt());
    return true;
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
    return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2, unsigned char const* info, int length) {
    if (length < 0 || (!info && length != 0)) return -1;
    const std::string f = frame::encode(protocolVersion_, address_, cid1, cid2, info, static_cast<std::size_t>(length));
    if (f.empty()) return -1;
    lastCid1_ = cid1;
    lastCid2_ = cid2;
    engine_->request.assign(f, 0, f.size() - 1);
    wroteRequest_ = true;
    awaitingResponse_ = true;
    stalled_ = false;
    return SendData(reinterpret_cast<const unsigned char*>(f.data()), static_cast<unsigned int>(f.size()));
}

void PMBusProtocol::drop(FrameDrop why) {
    ++counters_.dropped[static_cast<int>(why)];
    host_services_for(*this).frameDropped(*this, why);
}

void PMBusProtocol::process(unsigned char* bytes, unsigned int length) {
    if (!bytes) return;
    for (unsigned int i = 0; i < length; ++i) {
        const std::size_t skippedBefore = engine_->assembler.skipped();
        const frame::Assembler::Event ev = engine_->assembler.feed(bytes[i]);
        counters_.skippedBytes += static_cast<std::uint32_t>(engine_->assembler.skipped() - skippedBefore);
        switch (ev) {
            case frame::Assembler::Event::None: break;
            case frame::Assembler::Event::Dropped: drop(engine_->assembler.dropped()); break;
            case frame::Assembler::Event::Frame: takeFrame(); break;
        }
    }
}

void PMBusProtocol::takeFrame() {
    const frame::Assembler& a = engine_->assembler;
    frame::Frame& f = engine_->decoded;
    FrameDrop why = FrameDrop::Count;
    if (!frame::decode(a.chars(), a.size(), f, &why)) {
        drop(why);
        return;
    }
    if (f.adr != address_) {
        drop(FrameDrop::WrongAddress);
        return;
    }
    if (!awaitingResponse_) {
        drop(FrameDrop::Unsolicited);
        return;
    }
    // The request heard back (a line whose adapter hears its own transmitter) is
    // no answer: dropped, and the request stays awaited.
    if (engine_->request.size() == a.size() && engine_->request.compare(0, a.size(), a.chars(), a.size()) == 0) {
        drop(FrameDrop::Echo);
        return;
    }
    ++counters_.accepted;
    host_services_for(*this).frameReceived(*this, reinterpret_cast<const unsigned char*>(a.chars()),
                                           static_cast<unsigned int>(a.size()));
    unsigned char* r = engine_->use(f.info.size());
    r[0] = f.ver;
    r[1] = f.adr;
    r[2] = f.cid1;
    r[3] = f.cid2;
    // LENID in host byte order, as the device reads it.
    const std::uint16_t lenid = static_cast<std::uint16_t>(2 * f.info.size());
    std::memcpy(r + 4, &lenid, sizeof lenid);
    if (!f.info.empty()) std::memcpy(r + 6, f.info.data(), f.info.size());
    awaitingResponse_ = false;
    wroteRequest_ = false;
    if (f.cid2 != 0) {
        process_error();
        if (!wroteRequest_) stalled_ = true;
        return;
    }
    const int result = process_payload();
    if (result != 0 && !wroteRequest_) stalled_ = true;
}

int PMBusProtocol::process_payload() { return 1; }

void PMBusProtocol::process_error() { host_services_for(*this).responseError(*this, response_[2], response_[3]); }
