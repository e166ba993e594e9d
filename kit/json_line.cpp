#include "kit/json_line.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes
// there are not one: a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, or a code point beyond U+10FFFF.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (c == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong below U+10000
        if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string json_quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = p[i];
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default: break;
        }
        if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(p + i, size - i);
        if (n == 0) {
            // A byte that is not UTF-8 (a key typed in another encoding, a damaged
            // text) cannot stand in a JSON text: the replacement character, escaped.
            out += "\\ufffd";
            ++i;
            continue;
        }
        out.append(text, i, n);  // UTF-8 passes through unchanged
        i += n;
    }
    out += '"';
    return out;
}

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

JsonObject& JsonObject::raw(const char* k, const std::string& json) {
    key(k);
    body_ += json;
    return *this;
}
