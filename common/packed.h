// Moving values in and out of packed records by byte offset. A packed record's
// float may sit at any address; it is never reached through a pointer or a
// reference to the member, only through memcpy at its offset.
#pragma once

#include <cstddef>
#include <cstring>

namespace zemp {

template <typename Record, typename T>
inline void put_at(Record& rec, std::size_t offset, const T& value) {
    static_assert(sizeof(T) <= sizeof(Record), "field larger than record");
    std::memcpy(reinterpret_cast<unsigned char*>(&rec) + offset, &value, sizeof(T));
}

template <typename T, typename Record>
inline T get_at(const Record& rec, std::size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&rec) + offset, sizeof(T));
    return value;
}

template <typename Record>
inline const unsigned char* bytes_of(const Record& rec) {
    return reinterpret_cast<const unsigned char*>(&rec);
}

template <typename Record>
inline unsigned char* bytes_of(Record& rec) {
    return reinterpret_cast<unsigned char*>(&rec);
}

}  // namespace zemp

// Offset of a field (or of element i of an array field) of a packed record.
#define ZEMP_AT(Record, field) offsetof(Record, field)
#define ZEMP_AT_I(Record, field, i, elem) (offsetof(Record, field) + (i) * sizeof(elem))
