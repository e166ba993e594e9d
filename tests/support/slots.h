// The slot of a virtual member function in its class's virtual table, read from a
// pointer to it. On the Itanium C++ ABI the pointer word of a pointer to a virtual
// member function holds 1 + the slot's byte offset; on the ARM C++ ABI it holds the
// byte offset and the virtual flag moves to the low bit of the adjustment word.
// Slot 0 is the first virtual operation (the destructor takes two slots).
//
// A device class checks the slots the host calls it through with the shared rows
// below (taken through the device class itself, so that an operation declared with
// a wrong signature, which would open a new slot and hide the host's one, shows up)
// and then adds the rows of its own operations:
//
//   std::vector<slots::Row> rows = slots::serial_device_rows<ZEMP_DC>();
//   rows.push_back({"parse42_41", slot_of(&ZEMP_DC::parse42_41), slots::kFirstDeviceSlot});
//   slots::expect_rows(rows);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/qor_device.h"

namespace slots {

template <typename F>
long slot_of(F f) {
    static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t), "Itanium-style member pointer expected");
    std::uintptr_t words[2];
    std::memcpy(words, &f, sizeof words);
#if defined(__arm__) || defined(__aarch64__)
    if ((words[1] & 1u) == 0) return -1;  // not virtual
    return static_cast<long>(words[0] / sizeof(void*));
#else
    if ((words[0] & 1u) == 0) return -1;  // not virtual
    return static_cast<long>((words[0] - 1) / sizeof(void*));
#endif
}

struct Row {
    const char* name;
    long slot;  // read from the member pointer
    long expected;
};

// The first slot after the serial device's operations: where the operations of a
// class derived from QORSPDevice begin (PMBusProtocol's process_payload, a child
// template's first parser).
constexpr long kFirstDeviceSlot = 31;

// Slots 0..22: the device interface and QORVDevice (8 and 9 are the destructor).
template <typename D>
std::vector<Row> device_rows() {
    using LoadText = int (VDeviceInterface::*)(const std::string&);
    using LoadBytes = int (D::*)(const unsigned char*, int);
    return {
        {"Get_Value", slot_of(&D::Get_Value), 0},
        // Never overridden; a device that declares the byte form hides it by name.
        {"LoadFromCache(text)", slot_of(static_cast<LoadText>(&VDeviceInterface::LoadFromCache)), 1},
        {"LoadFromCache(bytes)", slot_of(static_cast<LoadBytes>(&D::LoadFromCache)), 2},
        {"DataId", slot_of(&D::DataId), 3},
        {"DeviceType", slot_of(&D::DeviceType), 4},
        {"DeviceIoControl", slot_of(&D::DeviceIoControl), 5},
        {"RoundDone", slot_of(&D::RoundDone), 6},
        {"UseControllerDb", slot_of(&D::UseControllerDb), 7},
        {"Reset", slot_of(&D::Reset), 10},
        {"InitV", slot_of(&D::InitV), 11},
        {"Init", slot_of(&D::Init), 12},
        {"InitSetting", slot_of(&D::InitSetting), 13},
        {"IsSupportDevice", slot_of(&D::IsSupportDevice), 14},
        {"GetChildVDevice", slot_of(&D::GetChildVDevice), 15},
        {"GetAllChildVDevices", slot_of(&D::GetAllChildVDevices), 16},
        {"SendSP", slot_of(&D::SendSP), 17},
        {"SendDelayData", slot_of(&D::SendDelayData), 18},
        {"SendDoData", slot_of(&D::SendDoData), 19},
        {"ReadDi", slot_of(&D::ReadDi), 20},
        {"ReadAi", slot_of(&D::ReadAi), 21},
        {"Get_SP_Value", slot_of(&D::Get_SP_Value), 22},
    };
}

// Slots 0..30: the above and QORSPDevice's operations.
template <typename D>
std::vector<Row> serial_device_rows() {
    std::vector<Row> rows = device_rows<D>();
    const Row serial[] = {
        {"RefreshStatus", slot_of(&D::RefreshStatus), 23}, {"process", slot_of(&D::process), 24},
        {"IsProcessing", slot_of(&D::IsProcessing), 25},   {"IsStalled", slot_of(&D::IsStalled), 26},
        {"SendData", slot_of(&D::SendData), 27},           {"SendParityData", slot_of(&D::SendParityData), 28},
        {"OpenPort", slot_of(&D::OpenPort), 29},           {"ClosePort", slot_of(&D::ClosePort), 30},
    };
    rows.insert(rows.end(), std::begin(serial), std::end(serial));
    return rows;
}

// Slots 0..32: the above and the protocol engine's two hooks.
template <typename D>
std::vector<Row> protocol_rows() {
    std::vector<Row> rows = serial_device_rows<D>();
    rows.push_back({"process_payload", slot_of(&D::process_payload), kFirstDeviceSlot});
    rows.push_back({"process_error", slot_of(&D::process_error), kFirstDeviceSlot + 1});
    return rows;
}

inline void expect_rows(const std::vector<Row>& rows) {
    for (const Row& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

}  // namespace slots
