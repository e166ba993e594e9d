/*
 * Turns published device blobs into named values, and those into JSON or a line of text. Constant
 * tables describe each record, and kRecords ties a data id to its tables and sizes. decode() finds
 * the entry, checks the blob's length against the unit count in its header, and only then lets
 * decode_fields() read, which does no bounds checks itself. The resulting values point back to
 * their table entries, from which to_json() and table_line() take names, units and decimals. A new
 * field is therefore mostly a table change, checked against the record size at compile time.
 */
#include "hostapp/blob_fields.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hostapp/json_line.h"

namespace blobs {

namespace {

using T = Type;

// AC distribution unit, 5257: 33-byte header + 36 bytes per input channel.
constexpr FieldDef kAcHeader[] = {
    {"data_id", 0, T::U32, 1, "", nullptr, 0},
    {"current_a", 4, T::F32, 1, "A", "Ia", 1},
    {"current_b", 8, T::F32, 1, "A", "Ib", 1},
    {"current_c", 12, T::F32, 1, "A", "Ic", 1},
    {"channel_count", 16, T::U8, 1, "", nullptr, 0},
    {"airlock_count", 17, T::U8, 1, "", nullptr, 0},
    {"airlock_state", 18, T::Bytes, 1, "", "breaker", 0},
    {"switch_user_count", 19, T::U8, 1, "", nullptr, 0},
    {"switch_user_state", 20, T::Bytes, 3, "", nullptr, 0},
    {"current_a_alert", 23, T::U8, 1, "", nullptr, 0},
    {"current_b_alert", 24, T::U8, 1, "", nullptr, 0},
    {"current_c_alert", 25, T::U8, 1, "", nullptr, 0},
    {"update_time", 26, T::Stamp, 7, "", "at", 0},
};
// Offsets count from the start of the channel, not of the blob. Channel k starts at 33 + 36 * k,
// so voltage_b of channel 1 is at 33 + 36 + 4 = 73.
constexpr FieldDef kAcChannel[] = {
    {"voltage_a", 0, T::F32, 1, "V", "Ua", 1},
    {"voltage_b", 4, T::F32, 1, "V", "Ub", 1},
    {"voltage_c", 8, T::F32, 1, "V", "Uc", 1},
    {"frequency", 12, T::F32, 1, "Hz", "f", 2},
    {"analog_user_count", 16, T::U8, 1, "", nullptr, 0},
    {"analog_user_value", 17, T::F32, 1, "", "user", 1},
    {"voltage_a_state", 21, T::U8, 1, "", nullptr, 0},
    {"voltage_b_state", 22, T::U8, 1, "", nullptr, 0},
    {"voltage_c_state", 23, T::U8, 1, "", nullptr, 0},
    {"frequency_state", 24, T::U8, 1, "", nullptr, 0},
    {"alarm_user_count", 25, T::U8, 1, "", nullptr, 0},
    {"alarm_user_state", 26, T::Bytes, 10, "", nullptr, 0},
};

// DC distribution unit, 5258: one 61-byte record.
constexpr FieldDef kDc[] = {
    {"data_id", 0, T::U32, 1, "", nullptr, 0},
    {"dc_voltage", 4, T::F32, 1, "V", "U", 1},
    {"dc_current", 8, T::F32, 1, "A", "I", 1},
    {"dc_m", 12, T::U8, 1, "", nullptr, 0},
    {"dc_n", 13, T::U8, 1, "", nullptr, 0},
    {"p_count", 14, T::U8, 1, "", nullptr, 0},
    {"user_p", 15, T::F32, 6, "", "user", 1},
    {"dc_state", 39, T::U8, 1, "", nullptr, 0},
    {"alert_m_count", 40, T::U8, 1, "", nullptr, 0},
    {"alert_m", 41, T::Bytes, 2, "", "fuses", 0},
    {"alert_p_count", 43, T::U8, 1, "", nullptr, 0},
    {"alert_p", 44, T::Bytes, 10, "", nullptr, 0},
    {"update_time", 54, T::Stamp, 7, "", "at", 0},
};

// Rectifier group, 5259: 61-byte header (with the AC and DC parameters) + 19 bytes
// per module.
constexpr FieldDef kRcHeader[] = {
    {"data_id", 0, T::U32, 1, "", nullptr, 0},
    {"ac_param", 4, T::F32, 5, "", "AC param", 1},
    {"dc_param", 24, T::F32, 2, "", "DC param", 1},
    {"dc_user_count", 32, T::U8, 1, "", nullptr, 0},
    {"dc_user_param", 33, T::Bytes, 16, "", nullptr, 0},
    {"output_voltage", 49, T::F32, 1, "V", "U", 1},
    {"module_count", 53, T::U8, 1, "", nullptr, 0},
    {"update_time", 54, T::Stamp, 7, "", "at", 0},
};
// Module k starts at 61 + 19 * k, so switch_state of module 2 covers bytes 61 + 38 + 9 = 108 to
// 110. Many floats are not aligned here, which is why they are put together from bytes.
constexpr FieldDef kRcModule[] = {
    {"output_current", 0, T::F32, 1, "A", "I", 1},
    {"user_analog_count", 4, T::U8, 1, "", nullptr, 0},
    {"user_analog", 5, T::F32, 1, "", "user", 1},
    {"switch_state", 9, T::Bytes, 3, "", "switch", 0},
    {"user_status_count", 12, T::U8, 1, "", nullptr, 0},
    {"user_status", 13, T::U8, 1, "", nullptr, 0},
    {"fault_state", 14, T::U8, 1, "", "fault", 0},
    {"user_alarm_count", 15, T::U8, 1, "", nullptr, 0},
    {"user_alarm", 16, T::Bytes, 3, "", nullptr, 0},
};

// Takes the length from the array's type, so the counts in kRecords follow the tables when rows
// are added. A plain pointer does not compile here.
template <std::size_t N>
constexpr std::size_t n_of(const FieldDef (&)[N]) {
    return N;
}

// The count offsets 16 and 53 must stay those of channel_count and module_count in the header
// tables. The DC record has unit size 0, so its count offset of -1 is never used as an index.
constexpr RecordDef kRecords[] = {
    {5257, "zemp-ac", "ac", 33, 36, 16, "channels", "channel", kAcHeader, n_of(kAcHeader), kAcChannel, n_of(kAcChannel)},
    {5258, "zemp-dc", "dc", 61, 0, -1, "", "", kDc, n_of(kDc), nullptr, 0},
    {5259, "zemp-rc", "rc", 61, 19, 53, "modules", "module", kRcHeader, n_of(kRcHeader), kRcModule, n_of(kRcModule)},
};

// Has to agree with what decode_fields() reads for the type. U8 and U32 are read once whatever
// their count says, so count plays no part in their width.
constexpr int width(const FieldDef& f) {
    switch (f.type) {
        case T::U8: return 1;
        case T::U32: return 4;
        case T::F32: return 4 * f.count;
        case T::Bytes: return f.count;
        case T::Stamp: return 7;
    }
    return 0;
}

// Every field lies inside its record.
constexpr bool fits(const FieldDef* fields, std::size_t n, int size) {
    for (std::size_t i = 0; i < n; ++i) {
        const FieldDef& f = fields[i];
        // The end may touch the record's end: alarm_user_state at 26 with 10 bytes gives 36, which
        // just fits a channel of 36.
        if (f.offset < 0 || f.offset + width(f) > size) return false;
    }
    return true;
}
// The sizes are written out again here and in the next two checks. Whoever changes one in kRecords
// must change it here too, or the check guards the wrong size.
static_assert(fits(kAcHeader, n_of(kAcHeader), 33) && fits(kAcChannel, n_of(kAcChannel), 36));
static_assert(fits(kDc, n_of(kDc), 61));
static_assert(fits(kRcHeader, n_of(kRcHeader), 61) && fits(kRcModule, n_of(kRcModule), 19));

// Little-endian, as the records are stored.
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened before the shift, since an unsigned char promotes to int and a byte of
    // 0x80 or more would not fit after a shift by 24. The result does not depend on the host's
    // byte order or alignment. 89 14 00 00 gives 0x1489, which is 5257.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

float lef32(const unsigned char* p) {
    const std::uint32_t bits = le32(p);
    float v;
    // Copies the bit pattern instead of converting the number. The bytes 00 00 48 43 make
    // 0x43480000, which is 200.0.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Precondition: rec has the full size of the record the fields belong to. The compile-time checks
// keep the fields inside that size, and decode() makes sure the blob holds it.
std::vector<Value> decode_fields(const FieldDef* fields, std::size_t n, const unsigned char* rec) {
    std::vector<Value> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const FieldDef& f = fields[i];
        const unsigned char* p = rec + f.offset;
        Value v;
        // Points into the constant tables, so a Value stays usable after the blob's bytes are
        // gone.
        v.def = &f;
        switch (f.type) {
            case T::U8: v.numbers.push_back(p[0]); break;
            // A double holds every 32-bit integer exactly, so one number type serves integers and
            // floats alike.
            case T::U32: v.numbers.push_back(le32(p)); break;
            case T::F32:
                for (int k = 0; k < f.count; ++k) v.numbers.push_back(lef32(p + 4 * k));
                break;
            case T::Bytes:
                for (int k = 0; k < f.count; ++k) v.numbers.push_back(p[k]);
                break;
            case T::Stamp: {
                // year 16-bit little-endian, month, day, hour, minute, second
                char buf[32];
                // E8 07 at the start reads as 0xE8 | 0x07 << 8 = 2024. The date is not checked, so
                // an all-zero stamp prints as 0000-00-00 00:00:00. Even with every byte at 255 the
                // text has 25 characters and fits.
                std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(p[0] | p[1] << 8), p[2], p[3], p[4],
                              p[5], p[6]);
                v.text = buf;
                break;
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::string value_json(const Value& v) {
    const FieldDef& f = *v.def;
    if (f.type == T::Stamp) return json_quote(v.text);
    auto one = [&](double x) {
        if (f.type == T::F32) return json_float(static_cast<float>(x));
        return std::to_string(static_cast<long long>(x));
    };
    // The table's count decides between number and array, so a Bytes field of one, such as
    // airlock_state, comes out as a bare number.
    if (f.count == 1) return one(v.numbers.at(0));
    std::string s = "[";
    for (std::size_t i = 0; i < v.numbers.size(); ++i) {
        if (i) s += ',';
        s += one(v.numbers[i]);
    }
    return s + "]";
}

std::string object_json(const std::vector<Value>& values) {
    JsonObject o;
    for (const Value& v : values) o.raw(v.def->name, value_json(v));
    return o.text();
}

}  // namespace

const RecordDef* record_for(int dataId) {
    for (const RecordDef& r : kRecords)
        if (r.dataId == dataId) return &r;
    return nullptr;
}

int data_id_of_type(const std::string& deviceType) {
    for (const RecordDef& r : kRecords)
        if (deviceType == r.deviceType) return r.dataId;
    return 0;
}

bool decode(int dataId, const unsigned char* bytes, std::size_t length, Decoded& out, std::string& error) {
    // Clears the result first, so a failed call leaves an empty Decoded and not the previous
    // blob's values.
    out = Decoded{};
    const RecordDef* r = record_for(dataId);
    if (!r) {
        error = "no record layout for data id " + std::to_string(dataId);
        return false;
    }
    // Must come before the count byte is read, which lies inside the header.
    if (!bytes || length < static_cast<std::size_t>(r->headerSize)) {
        error = std::to_string(length) + " bytes, shorter than the " + std::to_string(r->headerSize) + "-byte header";
        return false;
    }
    const std::size_t units = r->unitSize > 0 ? bytes[r->countOffset] : 0;
    // The length has to match exactly, longer blobs fail too. Two AC channels need 33 + 2 * 36 =
    // 105 bytes, and a DC blob needs 61.
    const std::size_t expected = static_cast<std::size_t>(r->headerSize) + units * static_cast<std::size_t>(r->unitSize);
    if (length != expected) {
        error = std::to_string(length) + " bytes where " + std::to_string(units) + " " +
                (r->unitSize ? r->unitsName : "records") + " make " + std::to_string(expected);
        return false;
    }
    out.record = r;
    out.header = decode_fields(r->header, r->headerFields, bytes);
    for (std::size_t k = 0; k < units; ++k)
        out.units.push_back(decode_fields(r->unit, r->unitFields, bytes + r->headerSize + k * r->unitSize));
    return true;
}

std::string to_json(const Decoded& d) {
    std::string header = object_json(d.header);
    // A default Decoded has no record, so the null test keeps it from being dereferenced below.
    if (!d.record || d.record->unitSize == 0) return header;
    std::string units = "[";
    for (std::size_t k = 0; k < d.units.size(); ++k) {
        if (k) units += ',';
        units += object_json(d.units[k]);
    }
    units += "]";
    // Drops the closing brace, so that "channels":[...] or "modules":[...] becomes the last member
    // of the same object. The comma is added only if something follows the opening brace.
    header.pop_back();  // reopen the object for the unit array
    if (header.size() > 1) header += ',';
    return header + json_quote(d.record->unitsName) + ":" + units + "}";
}

// Fields without a label are left out. Elements of an array are joined by slashes and fields by
// two spaces, as in "Ua 230.0 V  Ub 229.5 V".
std::string table_line(const std::vector<Value>& values) {
    std::string line;
    for (const Value& v : values) {
        const FieldDef& f = *v.def;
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
            // A very large float can need more than 31 characters with %f; snprintf then cuts the
            // text and stays inside the buffer.
            char buf[32];
            if (f.type == T::F32) std::snprintf(buf, sizeof buf, "%.*f", f.decimals, v.numbers[i]);
            else std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.numbers[i]));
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
