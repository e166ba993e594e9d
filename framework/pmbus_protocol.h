// The host's engine for the command/response protocol on a serial line.
//
// It writes request frames, takes received bytes in any chunking, checks and
// decodes each response frame, and hands a good one to the device through
// process_payload() (RTN 0) or process_error() (any other RTN).
//
// Decoded response (response_):
//   byte 0 VER, 1 ADR, 2 CID1, 3 RTN,
//   bytes 4-5 LENID as a host-order 16-bit value (LENID >> 1 is the INFO byte count),
//   INFO bytes from byte 6.
// response_ points at the same buffer for the engine's life; only the first 6 + L
// bytes of the last frame taken are meant to be read (the sanitizer build reports
// a read beyond them).
#pragma once

#include <cstdint>

#include "framework/frame_drop.h"
#include "framework/qor_device.h"

// One counter per reason the engine drops received bytes.
struct FrameCounters {
    std::uint32_t accepted = 0;
    std::uint32_t skippedBytes = 0;  // bytes before a '~'
    std::uint32_t dropped[static_cast<int>(FrameDrop::Count)] = {};
};

struct PMBusEngine;

class PMBusProtocol : public QORSPDevice {
public:
    static constexpr unsigned kMaxInfoBytes = 4094 / 2;

    PMBusProtocol();            // host
    ~PMBusProtocol() override;  // host

    // Reads "address" (0..255, default 1) from the device's configuration; false for
    // a value that is not such a number.
    bool InitSetting(const Json::Value& config) override;
    void process(unsigned char* bytes, unsigned int length) override;

    virtual int process_payload();
    virtual void process_error();

    // Writes a request with an empty INFO, or with `length` INFO bytes. Returns what
    // SendData returned, or -1 without writing anything for INFO that cannot be sent
    // (a negative length, a missing pointer, more than kMaxInfoBytes bytes).
    int write_pmbus_cmd(unsigned char cid1, unsigned char cid2);
    int write_pmbus_cmd(unsigned char cid1, unsigned char cid2, unsigned char const* info, int length);

    const FrameCounters& frameCounters() const { return counters_; }
    unsigned char address() const { return address_; }
    unsigned char lastCid1() const { return lastCid1_; }
    unsigned char lastCid2() const { return lastCid2_; }

    unsigned char* response_;
    int cmdState_ = 0;
    unsigned char protocolVersion_ = 0x20;

private:
    void takeFrame();
    void drop(FrameDrop why);

    friend struct PMBusEngine;
    PMBusEngine* engine_;  // the host's framing state
    FrameCounters counters_;
    unsigned char address_ = 1;
    unsigned char lastCid1_ = 0;
    unsigned char lastCid2_ = 0;
    bool wroteRequest_ = false;
};
