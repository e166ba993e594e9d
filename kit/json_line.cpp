#include "kit/json_line.h"

#include <charconv>
#include <cmath>
#include <cstdint>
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

// Bytes that stand in a JSON string as they are: printable ASCII but the quote
// and the backslash.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void append_quoted(std::string& out, const char* text, std::size_t size) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < size;) {
        // A run of plain bytes goes in at once: names, numbers and times are all such.
        std::size_t run = i;
        while (run < size && plain(p[run])) ++run;
        if (run > i) {
            out.append(text + i, run - i);
            i = run;
            if (i == size) break;
        }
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
        out.append(text + i, n);  // UTF-8 passes through unchanged
        i += n;
    }
    out += '"';
}

// printf's "%.*g" of a float that is no power of two, at the precision of its
// shortest digits that read back, made from those digits: the decimals that read
// back as such a float lie in a range symmetric around it, so the nearest of a
// given length, which printf rounds to, is among them when any is, and it is the
// one the shortest form takes. (No such decimal lies halfway between two of
// them.) False where the float is a power of two or zero.
bool shortest_g(float value, char* out, std::size_t size) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & 0x7FFFFFu) == 0) return false;
    char sci[32];
    const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    if (r.ec != std::errc()) return false;
    const char* p = sci;
    const char* end = r.ptr;
    char digits[16];
    int n = 0;
    const bool negative = *p == '-';
    if (negative) ++p;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') {
            if (n == static_cast<int>(sizeof digits)) return false;
            digits[n++] = *p;
        }
    if (p == end) return false;
    int exponent = 0;  // after "e+" or "e-"
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
    if (exponent < -4 || exponent >= n) {
        // The exponent form: the same text as the shortest one.
        const std::size_t length = static_cast<std::size_t>(end - sci);
        if (length + 1 > size) return false;
        std::memcpy(out, sci, length);
        out[length] = '\0';
        return true;
    }
    std::size_t k = 0;
    const auto put = [&](char c) {
        if (k + 1 < size) out[k++] = c;
    };
    if (negative) put('-');
    if (exponent < 0) {
        put('0');
        put('.');
        for (int z = 0; z < -exponent - 1; ++z) put('0');
        for (int i = 0; i < n; ++i) put(digits[i]);
    } else {
        for (int i = 0; i <= exponent; ++i) put(digits[i]);
        if (n > exponent + 1) {
            put('.');
            for (int i = exponent + 1; i < n; ++i) put(digits[i]);
        }
    }
    out[k] = '\0';
    return k + 1 < size;
}

// The significant digits of the shortest decimal text that reads back as `value`.
int shortest_digits(float value) {
    char b[32];
    const std::to_chars_result r = std::to_chars(b, b + sizeof b, value, std::chars_format::scientific);
    if (r.ec != std::errc()) return 1;
    int digits = 0;
    for (const char* p = b; p < r.ptr && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') ++digits;
    return digits < 1 ? 1 : digits;
}

// printf's "%.*g" of the value, into b.
void g_text(char* b, std::size_t size, float value, int precision) {
    const std::to_chars_result r = std::to_chars(b, b + size - 1, value, std::chars_format::general, precision);
    if (r.ec != std::errc()) {
        std::snprintf(b, size, "%.*g", precision, static_cast<double>(value));
        return;
    }
    *r.ptr = '\0';
}

// Whether the text reads back as exactly the value.
bool reads_back(const char* text, float value) {
    float back = 0;
    const char* end = text + std::strlen(text);
    const std::from_chars_result r = std::from_chars(text, end, back);
    if (r.ec != std::errc() || r.ptr != end) back = std::strtof(text, nullptr);
    return back == value;
}

}  // namespace

std::string json_quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text.data(), text.size());
    return out;
}

void json_append_quoted(std::string& out, std::string_view text) { append_quoted(out, text.data(), text.size()); }

std::string json_float(float value) {
    if (!std::isfinite(value)) return "null";
    char buf[32];
    // No text of fewer significant digits than the shortest that reads back can
    // read back itself, so the search starts at that count: it ends there for
    // every float but a power of two.
    if (!shortest_g(value, buf, sizeof buf))
        for (int precision = shortest_digits(value); precision <= 9; ++precision) {
            g_text(buf, sizeof buf, value, precision);
            if (reads_back(buf, value)) break;
        }
    // Plain digits rather than an exponent for the magnitudes the plant reports.
    const double magnitude = std::fabs(static_cast<double>(value));
    if (std::strchr(buf, 'e') && magnitude >= 1e-4 && magnitude < 1e15) {
        const int integerDigits = magnitude < 1 ? 1 : static_cast<int>(std::floor(std::log10(magnitude))) + 1;
        for (int precision = integerDigits; precision <= 17; ++precision) {
            g_text(buf, sizeof buf, value, precision);
            if (!std::strchr(buf, 'e') && reads_back(buf, value)) break;
        }
    }
    std::string s = buf;
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

void JsonObject::key(const char* k) {
    if (body_.size() > 1) body_ += ',';
    append_quoted(body_, k, std::strlen(k));
    body_ += ':';
}

JsonObject& JsonObject::str(const char* k, const std::string& value) {
    key(k);
    append_quoted(body_, value.data(), value.size());
    return *this;
}

JsonObject& JsonObject::num(const char* k, long long value) {
    key(k);
    char b[24];
    body_.append(b, std::to_chars(b, b + sizeof b, value).ptr);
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
