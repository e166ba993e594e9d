// The slot of a virtual member function in its class's virtual table, read from a
// pointer to it. On the Itanium C++ ABI the pointer word of a pointer to a virtual
// member function holds 1 + the slot's byte offset; on the ARM C++ ABI it holds the
// byte offset and the virtual flag moves to the low bit of the adjustment word.
// Slot 0 is the first virtual operation (the destructor takes two slots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
    long slot;     // read from the member pointer
    long expected;
};

}  // namespace slots
