// How a packed record of the plant's devices is described for the programs
// (zemp-host's table and JSON "fields", zemp-blob, the simulator's scenarios):
// each field's name, offset, type, unit, the fixed-point scale the plant sends it
// in, the count field that says how many entries of a group were received, and
// how zemp-host's one-line view shows it.
//
// A description is tied to its struct: ZEMP_MEMBER takes the member's name,
// offset and size from the struct itself, and agrees() holds only when every
// field sits where the layout says and is as wide as its member, the fields
// follow each other without gap or overlap, and the last one ends where the
// struct does. A record description is static_assert'ed to agree beside it.
//
// The plug-in does not include these headers: they are data for the programs.
#pragma once

#include <cstddef>

namespace records {

// U32 little-endian; F32 IEEE 754 single, little-endian; Bytes one byte each;
// Stamp the host's 7-byte time stamp (year 16-bit little-endian, month, day,
// hour, minute, second).
enum class Type { U8, U32, F32, Bytes, Stamp };

constexpr std::size_t element_width(Type t) {
    switch (t) {
        case Type::U8: return 1;
        case Type::U32: return 4;
        case Type::F32: return 4;
        case Type::Bytes: return 1;
        case Type::Stamp: return 7;
    }
    return 0;
}

// A member of a packed struct as the compiler lays it out.
struct Member {
    const char* name;
    std::size_t offset;
    std::size_t size;
};

#define ZEMP_MEMBER(Struct, member) \
    ::records::Member { #member, offsetof(Struct, member), sizeof(Struct::member) }

struct Field {
    const char* name = "";   // the struct member's name
    std::size_t offset = 0;  // within the record, as the layout gives it
    Type type = Type::U8;
    std::size_t count = 1;          // elements: floats of an F32 group, bytes of a Bytes group
    const char* unit = "";          // "V", "A", "Hz"; "" when the value has none
    double scale = 0;               // the value is the plant's 16-bit fixed-point number / scale
                                    // (1: unscaled); 0 for counts, states, ids and the stamp
    const char* sizedBy = nullptr;  // the count field that says how many entries came
    const char* label = nullptr;    // zemp-host's one-line view; nullptr: not shown
    int decimals = 0;               // of an F32 value in that view
    Member member{};                // where the compiler put the member

    constexpr std::size_t width() const { return element_width(type) * count; }

    constexpr Field in(const char* u) const {
        Field f = *this;
        f.unit = u;
        return f;
    }
    constexpr Field scaled(double s) const {
        Field f = *this;
        f.scale = s;
        return f;
    }
    constexpr Field sized_by(const char* countField) const {
        Field f = *this;
        f.sizedBy = countField;
        return f;
    }
    constexpr Field shown(const char* l, int d = 0) const {
        Field f = *this;
        f.label = l;
        f.decimals = d;
        return f;
    }
};

// A field at `offset` of `type`, `count` elements of it.
constexpr Field field(Member m, std::size_t offset, Type type, std::size_t count = 1) {
    Field f;
    f.name = m.name;
    f.member = m;
    f.offset = offset;
    f.type = type;
    f.count = count;
    return f;
}

struct Record {
    const char* name;  // the struct
    std::size_t size;  // sizeof the struct
    const Field* fields;
    std::size_t fieldCount;

    constexpr const Field* begin() const { return fields; }
    constexpr const Field* end() const { return fields + fieldCount; }
};

template <std::size_t N>
constexpr Record record(const char* name, std::size_t size, const Field (&fields)[N]) {
    return Record{name, size, fields, N};
}

constexpr bool same_text(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The field of that name, or nullptr.
constexpr const Field* find(const Record& r, const char* name) {
    for (const Field& f : r)
        if (same_text(f.name, name)) return &f;
    return nullptr;
}

// The field of that name; in a constant expression a name the record does not
// have does not compile.
constexpr const Field& field_of(const Record& r, const char* name) {
    const Field* f = find(r, name);
    return f ? *f : throw "no such field in the record";
}

// The description matches its struct byte for byte (see above), and each count
// field it names is a one-byte field of the same record.
constexpr bool agrees(const Record& r) {
    std::size_t next = 0;
    for (const Field& f : r) {
        if (f.offset != next || f.member.offset != f.offset || f.member.size != f.width() || f.count == 0) return false;
        if (f.sizedBy) {
            const Field* c = find(r, f.sizedBy);
            if (!c || c->type != Type::U8) return false;
        }
        next = f.offset + f.width();
    }
    return next == r.size;
}

// A published blob: the header record, then N unit records (AC channels,
// rectifier modules) where N is the header's count field; no gap, no trailer.
struct Blob {
    int dataId;              // the data id it is published under
    const char* deviceType;  // the type text of the device that publishes it
    const Record* header;
    const Record* unit;     // nullptr: the header alone
    const char* unitCount;  // the header's field holding N
    const char* unitsName;  // "channels", "modules"
    const char* unitLabel;  // "channel", "module"
};

// The header field that holds N agrees with the unit records it counts.
constexpr bool agrees(const Blob& b) {
    if (!b.header || !agrees(*b.header)) return false;
    if (!b.unit) return b.unitCount == nullptr;
    const Field* n = b.unitCount ? find(*b.header, b.unitCount) : nullptr;
    return agrees(*b.unit) && n && n->type == Type::U8;
}

}  // namespace records
