// Fields of packed records. Every family's telemetry record is a packed byte image
// (the blob that is published, stored and restored), so a float member may sit at
// any address. A scalar member is read and written by name, where the compiler
// knows it is packed; a decoder that writes it through the reader takes a
// packed_ref on it (ZEMP_FIELD); an array of floats is a packed_array. Nothing
// reaches a float of a record through a pointer or a reference to it: an unaligned
// float load or store faults on the site controller's ARM core. Arrays of bytes
// are plain arrays: a byte sits well at any address.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace zemp {

template <typename Record>
inline const unsigned char* bytes_of(const Record& rec) {
    return reinterpret_cast<const unsigned char*>(&rec);
}

template <typename Record>
inline unsigned char* bytes_of(Record& rec) {
    return reinterpret_cast<unsigned char*>(&rec);
}

// A T stored at any address: what a reference to a packed member would be, with
// the value moved in and out through memcpy.
template <typename T>
class packed_ref {
    static_assert(std::is_trivially_copyable_v<T>, "packed values are moved as bytes");

public:
    explicit packed_ref(unsigned char* at) : at_(at) {}

    T get() const {
        T v;
        std::memcpy(&v, at_, sizeof(T));
        return v;
    }
    void set(const T& v) const { std::memcpy(at_, &v, sizeof(T)); }
    // The value's bytes, for a value taken over byte for byte.
    unsigned char* bytes() const { return at_; }

private:
    unsigned char* at_;
};

// A fixed array of T inside a packed record. Its bytes have alignment 1, so the
// holder may sit at any offset and a reference to the holder is always sound;
// elements move in and out through memcpy, never through a pointer to an element.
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
    void set(std::size_t i, const T& v) { ref(i).set(v); }
    packed_ref<T> ref(std::size_t i) { return packed_ref<T>(raw + i * sizeof(T)); }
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

// The packed_ref on scalar member `member` of the packed record `record`, e.g.
// ZEMP_FIELD(ch, voltage_a).
#define ZEMP_FIELD(record, member)                                           \
    ::zemp::packed_ref<decltype((record).member)>(::zemp::bytes_of(record) + \
                                                  offsetof(std::remove_reference_t<decltype(record)>, member))
