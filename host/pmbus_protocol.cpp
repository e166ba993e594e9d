// The protocol engine: request frames out, response frames in.

#include "framework/pmbus_protocol.h"

#include <cstring>

#include "host/frame_codec.h"
#include "host/host_services.h"

struct PMBusEngine {
    frame::Assembler assembler;
    frame::Frame decoded;
    unsigned char response[6 + PMBusProtocol::kMaxInfoBytes] = {};
};

PMBusProtocol::PMBusProtocol() : engine_(new PMBusEngine) { response_ = engine_->response; }

PMBusProtocol::~PMBusProtocol() { delete engine_; }

bool PMBusProtocol::InitSetting(const Json::Value& config) {
    if (!config.isObject()) return config.isNull();
    const Json::Value& a = config["address"];
    if (a.isNull()) return true;
    if (!a.isIntegral() || a.asLargestInt() < 0 || a.asLargestInt() > 255) return false;
    address_ = static_cast<unsigned char>(a.asUInt());
    return true;
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
    return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2, unsigned char const* info,
                                   int length) {
    if (length < 0 || !info) length = 0;
    const std::string f = frame::encode(protocolVersion_, address_, cid1, cid2, info, static_cast<std::size_t>(length));
    lastCid1_ = cid1;
    lastCid2_ = cid2;
    wroteRequest_ = true;
    awaitingResponse_ = true;
    stalled_ = false;
    return SendData(reinterpret_cast<const unsigned char*>(f.data()), static_cast<unsigned int>(f.size()));
}

void PMBusProtocol::drop(FrameDrop why) {
    ++counters_.dropped[static_cast<int>(why)];
    host_services().frameDropped(*this, why);
}

void PMBusProtocol::process(unsigned char* bytes, unsigned int length) {
    if (!bytes) return;
    for (unsigned int i = 0; i < length; ++i) {
        const std::size_t skippedBefore = engine_->assembler.skipped();
        const frame::Assembler::Event ev = engine_->assembler.feed(bytes[i]);
        counters_.skippedBytes += static_cast<std::uint32_t>(engine_->assembler.skipped() - skippedBefore);
        switch (ev) {
            case frame::Assembler::Event::None: break;
            case frame::Assembler::Event::Cut: drop(FrameDrop::Cut); break;
            case frame::Assembler::Event::Overrun: drop(FrameDrop::Overrun); break;
            case frame::Assembler::Event::Frame: takeFrame(); break;
        }
    }
}

void PMBusProtocol::takeFrame() {
    const frame::Assembler& a = engine_->assembler;
    frame::Frame& f = engine_->decoded;
    switch (frame::decode(a.chars(), a.size(), f)) {
        case frame::Status::Ok: break;
        case frame::Status::BadHex: drop(FrameDrop::BadHex); return;
        case frame::Status::BadLength: drop(FrameDrop::BadLength); return;
        case frame::Status::BadChecksum: drop(FrameDrop::BadChecksum); return;
    }
    if (f.adr != address_) {
        drop(FrameDrop::WrongAddress);
        return;
    }
    if (!awaitingResponse_) {
        drop(FrameDrop::Unsolicited);
        return;
    }
    ++counters_.accepted;
    host_services().frameReceived(*this, reinterpret_cast<const unsigned char*>(a.chars()),
                                  static_cast<unsigned int>(a.size()));
    unsigned char* r = engine_->response;
    r[0] = f.ver;
    r[1] = f.adr;
    r[2] = f.cid1;
    r[3] = f.cid2;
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

void PMBusProtocol::process_error() { host_services().responseError(*this, response_[2], response_[3]); }
