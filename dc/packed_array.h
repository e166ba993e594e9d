// A fixed array inside a packed record. Its bytes have alignment 1, so the holder
// may sit at any offset and a reference to it is always sound; elements move in and
// out through memcpy, never through a pointer to an element (an unaligned float
// faults on ARM).
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace zemp {

template <typename T, std::size_t N>
struct packed_array {
    static_assert(std::is_trivially_copyable_v<T>, "packed elements are moved as bytes");

    unsigned char raw[N * sizeof(T)];

    static constexpr std::size_t size() { return N; }
    T get(std::size_t i) const {
        T v;
        std::memcpy(&v, raw + i * sizeof(T), sizeof(T));
        return v;
    }
    void set(std::size_t i, const T& v) { std::memcpy(raw + i * sizeof(T), &v, sizeof(T)); }
    unsigned char* data() { return raw; }
    const unsigned char* data() const { return raw; }
};

// Capacity 0: nothing to hold. A record declares such a group as a static member,
// so that the group keeps its name but takes no room in the byte image.
template <typename T>
struct packed_array<T, 0> {
    static constexpr std::size_t size() { return 0; }
};

}  // namespace zemp
