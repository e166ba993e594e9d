// The published records of the plant's devices, decoded for people and for the
// "fields" of publish events, by walking their descriptions (records/).
//
// A blob is a header record followed by N unit records (AC channels, rectifier
// modules; none for DC), integers little-endian, floats IEEE 754 single.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/plant_records.h"

namespace blobs {

// The data id a device of this type publishes under, or 0 when unknown.
int data_id_of_type(const std::string& deviceType);

struct Value {
    const records::Field* def = nullptr;
    std::vector<double> numbers;  // U8, U32, F32 (count elements), Bytes (each byte)
    std::string text;             // Stamp: "YYYY-MM-DD hh:mm:ss"
};

struct Decoded {
    const records::Blob* record = nullptr;
    std::vector<Value> header;
    std::vector<std::vector<Value>> units;
};

// Decodes a blob; false (reason in `error`) for an unknown data id or a length
// that does not match the header's unit count. Reads nothing beyond `length`.
bool decode(int dataId, const unsigned char* bytes, std::size_t length, Decoded& out, std::string& error);

// How many unit records a blob of `r` holds when its length agrees with its
// header's count; -1 when it does not, or the blob is shorter than its header.
long units_in(const records::Blob& r, const unsigned char* bytes, std::size_t length);

// An F32 field's value at `p` (little-endian).
float f32_at(const unsigned char* p);

// The decoded record as a JSON object: header fields, then the units as an array.
std::string to_json(const Decoded& d);

// One line of the person's table for a header or unit: "label value unit  ...".
std::string table_line(const std::vector<Value>& values);

}  // namespace blobs
