// The published records of the plant's devices, decoded for people and for the
// "fields" of publish events.
//
// A blob is a header record followed by N unit records (AC channels, rectifier
// modules; none for DC), integers little-endian, floats IEEE 754 single. The
// tables below give each field's offset, type and unit, so that they can be held
// beside the record layouts; one loop decodes any of them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace blobs {

enum class Type { U8, U32, F32, Bytes, Stamp };

struct FieldDef {
    const char* name;   // the record's field name
    int offset;         // within its record
    Type type;
    int count;          // elements (F32 arrays, Bytes)
    const char* unit;   // "" when the value has none
    const char* label;  // shown in the person's table; nullptr: not shown
    int decimals;       // for the table
};

struct RecordDef {
    int dataId;           // the data id the blob is published under
    const char* deviceType;  // the type text of the device that publishes it
    const char* family;   // "ac", "dc", "rc"
    int headerSize;
    int unitSize;         // 0: no unit records
    int countOffset;      // header byte holding N
    const char* unitsName;  // "channels", "modules"
    const char* unitLabel;  // "channel", "module"
    const FieldDef* header;
    std::size_t headerFields;
    const FieldDef* unit;
    std::size_t unitFields;
};

// The record of a data id (5257, 5258, 5259), or nullptr.
const RecordDef* record_for(int dataId);
// The data id a device of this type publishes under, or 0 when unknown.
int data_id_of_type(const std::string& deviceType);

struct Value {
    const FieldDef* def = nullptr;
    std::vector<double> numbers;  // U8, U32, F32 (count elements), Bytes (each byte)
    std::string text;             // Stamp: "YYYY-MM-DD hh:mm:ss"
};

struct Decoded {
    const RecordDef* record = nullptr;
    std::vector<Value> header;
    std::vector<std::vector<Value>> units;
};

// Decodes a blob; false (reason in `error`) for an unknown data id or a length
// that does not match the header's unit count. Reads nothing beyond `length`.
bool decode(int dataId, const unsigned char* bytes, std::size_t length, Decoded& out, std::string& error);

// The decoded record as a JSON object: header fields, then the units as an array.
std::string to_json(const Decoded& d);

// One line of the person's table for a header or unit: "label value unit  ...".
std::string table_line(const std::vector<Value>& values);

}  // namespace blobs
