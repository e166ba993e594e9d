// The controller's core takes a plain word load from any address, but a float or
// double load (VLDR) from an address not aligned to its size raises SIGBUS. The
// packed records put floats at odd offsets, so the suite is only a proof for the
// target when the emulator it runs under traps in the same way: a packed float
// reached through a pointer then fails a test instead of passing by luck.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/packed.h"

namespace {

#pragma pack(push, 1)
struct OddRecord {
    unsigned char tag;
    float level;
    unsigned char state;
    double total;
};
#pragma pack(pop)
static_assert(sizeof(OddRecord) == 14, "OddRecord size");
static_assert(offsetof(OddRecord, level) == 1, "level offset");
static_assert(offsetof(OddRecord, total) == 6, "total offset");

struct Image {
    alignas(8) unsigned char bytes[sizeof(OddRecord) + 2] = {};
    Image() {
        OddRecord rec{};
        rec.tag = 0x5A;
        rec.level = 53.5f;
        rec.state = 1;
        rec.total = -1234.25;
        std::memcpy(bytes, &rec, sizeof rec);
    }
};

TEST(PackedAccess, ByNameAndByOffsetReadOddOffsets) {
    Image image;
    OddRecord rec;
    std::memcpy(&rec, image.bytes, sizeof rec);
    EXPECT_EQ(float(rec.level), 53.5f);
    EXPECT_EQ(double(rec.total), -1234.25);
    EXPECT_EQ(ZEMP_FIELD(rec, level).get(), 53.5f);
    EXPECT_EQ(ZEMP_FIELD(rec, total).get(), -1234.25);
    ZEMP_FIELD(rec, level).set(-2.5f);
    EXPECT_EQ(float(rec.level), -2.5f);

    // The record itself at an odd address, as inside a blob buffer.
    std::memmove(image.bytes + 1, image.bytes, sizeof rec);
    const auto* shifted = reinterpret_cast<const OddRecord*>(image.bytes + 1);
    EXPECT_EQ(float(shifted->level), 53.5f);
    EXPECT_EQ(double(shifted->total), -1234.25);
}

#if defined(__arm__)
// A float or double load through a pointer the compiler cannot see through, so
// that it trusts the pointer's alignment: the access that taking a packed
// member's address would lead to. The value goes to a volatile sink so that the
// load is never dropped.
volatile double sink;
[[gnu::noinline]] float load_float(const float* p) {
    sink = *p;
    return *p;
}
[[gnu::noinline]] double load_double(const double* p) {
    sink = *p;
    return *p;
}

template <typename T>
const T* opaque_pointer(const unsigned char* base, std::size_t offset) {
    // Through an integer, so that no cast in this file raises an alignment.
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(base) + offset;
    asm volatile("" : "+r"(address));
    return reinterpret_cast<const T*>(address);
}

TEST(PackedAccess, EmulatorTrapsMisalignedFloatLoads) {
    Image image;
    EXPECT_EXIT(load_float(opaque_pointer<float>(image.bytes, offsetof(OddRecord, level))),
                ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(load_double(opaque_pointer<double>(image.bytes, offsetof(OddRecord, total))),
                ::testing::KilledBySignal(SIGBUS), "");
    // The same loads at aligned addresses are fine: the trap is the alignment.
    alignas(8) const unsigned char aligned[8] = {};
    EXPECT_EQ(load_float(opaque_pointer<float>(aligned, 4)), 0.0f);
    EXPECT_EQ(load_double(opaque_pointer<double>(aligned, 0)), 0.0);
}
#endif

}  // namespace
