/*
 * Turns a stored record's bytes into named values, and those into JSON or a line of text. decode
 * finds the layout by data id, has units_in hold the length to the unit count, and only then reads
 * the header and each unit through decode_fields. That order matters, because decode_fields checks
 * no bounds itself. to_json and table_line work from the Decoded values alone and take names,
 * labels and decimals from the field definitions the values point to.
 */
#include "records/blob_fields.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kit/json_line.h"

namespace blobs {

namespace {

using T = records::Type;

// Little-endian, as the records are stored.
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened before its shift: p[3] would otherwise be promoted to a signed int, and
    // 0x80 or more shifted by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

float lef32(const unsigned char* p) {
    const std::uint32_t bits = le32(p);
    float v;
    // Copying the bits avoids an aliasing violation and needs no alignment of p. The bytes 00 00
    // 56 42 make 0x42560000, which is 53.5.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Reads one header or one unit starting at rec, one Value for each field in layout order. The
// caller must have made sure that all the layout's bytes are there. Each Value keeps a pointer to
// its field definition, so the layout must outlive the result.
std::vector<Value> decode_fields(const records::Record& r, const unsigned char* rec) {
    std::vector<Value> out;
    out.reserve(r.fieldCount);
    for (const records::Field& f : r) {
        const unsigned char* p = rec + f.offset;
        Value v;
        v.def = &f;
        if (f.type != T::Stamp) v.numbers.reserve(f.type == T::F32 || f.type == T::Bytes ? f.count : 1);
        switch (f.type) {
            case T::U8: v.numbers.push_back(p[0]); break;
            case T::U32: v.numbers.push_back(le32(p)); break;
            case T::F32:
                for (std::size_t k = 0; k < f.count; ++k) v.numbers.push_back(lef32(p + 4 * k));
                break;
            case T::Bytes:
                for (std::size_t k = 0; k < f.count; ++k) v.numbers.push_back(p[k]);
                break;
            case T::Stamp: {
                // year 16-bit little-endian, month, day, hour, minute, second
                const unsigned year = static_cast<unsigned>(p[0] | p[1] << 8);
                // A part too wide for its place in the template is printed at full width instead.
                // The longest case, "65535-255-255 255:255:255", is 25 characters and fits the
                // buffer. This tests widths, not the calendar: month 13 takes the usual path
                // below.
                if (year > 9999 || p[2] > 99 || p[3] > 99 || p[4] > 99 || p[5] > 99 || p[6] > 99) {
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", year, p[2], p[3], p[4], p[5], p[6]);
                    v.text = buf;
                    break;
                }
                // The usual stamp, its digits put in place.
                char buf[] = "0000-00-00 00:00:00";
                const auto put = [&buf](int at, int width, unsigned n) {
                    // Digits are filled in from the right, so a short number keeps its leading
                    // zeros: 7 in width 2 gives "07".
                    for (int i = at + width - 1; i >= at; --i, n /= 10) buf[i] = static_cast<char>('0' + n % 10);
                };
                put(0, 4, year);
                // The five parts after the year start at positions 5, 8, 11, 14 and 17, which
                // leaves the template's separators untouched.
                for (int k = 0; k < 5; ++k) put(5 + 3 * k, 2, p[2 + k]);
                v.text.assign(buf, sizeof buf - 1);
                break;
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

// Values are added to the text in place: a record's JSON is built every round for
// every device and every outlet that shows it.
void append_number(std::string& out, const records::Field& f, double x) {
    if (f.type == T::F32) {
        // Narrowing back to float recovers the value as stored, so json_float does not see digits
        // that only the double has.
        out += json_float(static_cast<float>(x));
        return;
    }
    char b[24];
    // to_chars writes no terminator; the pointer it returns marks the end of the digits. A long
    // long needs at most 20 characters.
    out.append(b, std::to_chars(b, b + sizeof b, static_cast<long long>(x)).ptr);
}

void append_value(std::string& out, const Value& v) {
    const records::Field& f = *v.def;
    if (f.type == T::Stamp) return json_append_quoted(out, v.text);
    // The layout's count decides the JSON shape, so a field is a plain number or an array in every
    // record alike.
    if (f.count == 1) return append_number(out, f, v.numbers.at(0));
    out += '[';
    for (std::size_t i = 0; i < v.numbers.size(); ++i) {
        if (i) out += ',';
        append_number(out, f, v.numbers[i]);
    }
    out += ']';
}

void append_object(std::string& out, const std::vector<Value>& values) {
    out += '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        json_append_quoted(out, values[i].def->name);
        out += ':';
        append_value(out, values[i]);
    }
    out += '}';
}

}  // namespace

int data_id_of_type(const std::string& deviceType) {
    const records::Blob* b = records::blob_of_type(deviceType.c_str());
    return b ? b->dataId : 0;
}

// Returns the unit count only when the length matches it exactly, and -1 otherwise; trailing bytes
// are refused just as missing ones are. With a 40-byte header, 20-byte units and a count byte of
// 2, only 80 bytes pass. A layout without units must be exactly its header and gives 0, so callers
// test for a negative result, not for zero.
long units_in(const records::Blob& r, const unsigned char* bytes, std::size_t length) {
    const std::size_t headerSize = r.header->size;
    if (!bytes || length < headerSize) return -1;
    const std::size_t units = r.unit ? bytes[records::field_of(*r.header, r.unitCount).offset] : 0;
    return length == headerSize + units * (r.unit ? r.unit->size : 0) ? static_cast<long>(units) : -1;
}

float f32_at(const unsigned char* p) { return lef32(p); }

bool decode(int dataId, const unsigned char* bytes, std::size_t length, Decoded& out, std::string& error) {
    // Cleared first, so a failed decode leaves no values of an earlier record behind.
    out = Decoded{};
    const records::Blob* r = records::blob_for(dataId);
    if (!r) {
        error = "no record layout for data id " + std::to_string(dataId);
        return false;
    }
    const std::size_t headerSize = r->header->size;
    const long counted = units_in(*r, bytes, length);
    if (counted < 0) {
        if (!bytes || length < headerSize) {
            error = std::to_string(length) + " bytes, shorter than the " + std::to_string(headerSize) + "-byte header";
        } else {
            // The count byte can be read again here, since this branch has at least a whole
            // header.
            const std::size_t units = r->unit ? bytes[records::field_of(*r->header, r->unitCount).offset] : 0;
            error = std::to_string(length) + " bytes where " + std::to_string(units) + " " +
                    (r->unit ? r->unitsName : "records") + " make " +
                    std::to_string(headerSize + units * (r->unit ? r->unit->size : 0));
        }
        return false;
    }
    const std::size_t unitSize = r->unit ? r->unit->size : 0;
    const std::size_t units = static_cast<std::size_t>(counted);
    out.record = r;
    out.header = decode_fields(*r->header, bytes);
    // Unit k starts at headerSize + k * unitSize, inside the length units_in has confirmed.
    // Without a unit layout units is 0, so r->unit is not dereferenced.
    for (std::size_t k = 0; k < units; ++k)
        out.units.push_back(decode_fields(*r->unit, bytes + headerSize + k * unitSize));
    return true;
}

std::string to_json(const Decoded& d) {
    std::string out;
    out.reserve(256 + 192 * d.units.size());
    append_object(out, d.header);
    if (!d.record || !d.record->unit) return out;
    out.pop_back();  // reopen the object for the unit array
    // A lone "{" means the header had no fields, and a comma after it would break the JSON. With
    // fields, {"a":1} becomes {"a":1,"<unitsName>":[...]}; a record with no units still gets an
    // empty array.
    if (out.size() > 1) out += ',';
    json_append_quoted(out, d.record->unitsName);
    out += ":[";
    for (std::size_t k = 0; k < d.units.size(); ++k) {
        if (k) out += ',';
        append_object(out, d.units[k]);
    }
    out += "]}";
    return out;
}

std::string table_line(const std::vector<Value>& values) {
    std::string line;
    for (const Value& v : values) {
        const records::Field& f = *v.def;
        // Only labelled fields are shown. A field with several numbers joins them with slashes, so
        // three values at one decimal read "<label> 220.0/221.5/219.0 <unit>".
        if (!f.label) continue;
        if (!line.empty()) line += "  ";
        line += f.label;
        line += ' ';
        if (f.type == T::Stamp) {
            line += v.text;
            continue;
        }
        for (std::size_t i = 0; i < v.numbers.size(); ++i) {
            if (i) line += '/';
            char buf[32];
            if (f.type == T::F32)
                std::snprintf(buf, sizeof buf, "%.*f", f.decimals, v.numbers[i]);
            else
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.numbers[i]));
            line += buf;
        }
        if (*f.unit) {
            line += ' ';
            line += f.unit;
        }
    }
    return line;
}

}  // namespace blobs
