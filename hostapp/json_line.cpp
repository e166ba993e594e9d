/*
 * Builds JSON text by appending to a string. The JsonObject methods each write a key through key()
 * and then a value, and return the object so that calls can be chained. Nothing checks for a key
 * given twice.
 */
#include "hostapp/json_line.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string json_quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // characters in the test below.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);  // UTF-8 passes through unchanged
                }
        }
    }
    out += '"';
    return out;
}

// Finds the shortest text that reads back as the same float: 0.1f gives 0.1, not 0.100000001. Nine
// significant digits are enough for any float, so the first loop always ends on an exact text. NaN
// and infinity become null, as JSON has no numbers for them.
std::string json_float(float value) {
    if (!std::isfinite(value)) return "null";
    char buf[32];
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
        if (std::strtof(buf, nullptr) == value) break;
    }
    // Plain digits rather than an exponent for the magnitudes the plant reports.
    const double magnitude = std::fabs(static_cast<double>(value));
    if (std::strchr(buf, 'e') && magnitude >= 1e-4 && magnitude < 1e15) {
        // %g turns to an exponent when the precision is below the number of integer digits, so the
        // search restarts from that number. For 1500 the first loop stops at 1.5e+03; four digits
        // then give 1500, and the suffix below makes it 1500.0.
        const int integerDigits = magnitude < 1 ? 1 : static_cast<int>(std::floor(std::log10(magnitude))) + 1;
        for (int precision = integerDigits; precision <= 17; ++precision) {
            std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
            if (!std::strchr(buf, 'e') && std::strtof(buf, nullptr) == value) break;
        }
    }
    std::string s = buf;
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

void JsonObject::key(const char* k) {
    // A body_ of one character has no members yet, so the first key gets no comma.
    if (body_.size() > 1) body_ += ',';
    body_ += json_quote(k);
    body_ += ':';
}

JsonObject& JsonObject::str(const char* k, const std::string& value) {
    key(k);
    body_ += json_quote(value);
    return *this;
}

JsonObject& JsonObject::num(const char* k, long long value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::real(const char* k, float value) {
    key(k);
    body_ += json_float(value);
    return *this;
}

JsonObject& JsonObject::flag(const char* k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

// The text goes in unquoted and unchecked, so the caller must pass a complete JSON value.
JsonObject& JsonObject::raw(const char* k, const std::string& json) {
    key(k);
    body_ += json;
    return *this;
}
