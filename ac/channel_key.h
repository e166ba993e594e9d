// The channel keys of value queries: "channel_<n>_<f>", found anywhere in the key,
// n the channel number (decimal, counting from 0), f the one character after the
// underscore that names the field ("channel_0_ab" asks for field a).
//
// A key comes from the host's configuration and may be of any length; the scan is
// one pass over it, without recursion, and a number of any size is read without
// overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace zemp::ac {

struct ChannelKey {
    std::string_view digits;  // the channel number as written in the key
    char field = 0;           // the character after the underscore
};

// Finds the leftmost place in `key` where "channel_", one or more digits 0-9, "_"
// and one character other than a line feed or a carriage return follow each other.
// The digits run as far as they go; "channel_1_2_a" has the number 1 and field '2'.
inline bool find_channel_key(std::string_view key, ChannelKey& out) {
    constexpr std::string_view kWord = "channel_";
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = key.find(kWord, from);
        if (at == std::string_view::npos) return false;
        const std::size_t first = at + kWord.size();
        std::size_t i = first;
        while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
        if (i > first && i + 1 < key.size() && key[i] == '_' && key[i + 1] != '\n' && key[i + 1] != '\r') {
            out.digits = key.substr(first, i - first);
            out.field = key[i + 1];
            return true;
        }
        // "channel_" does not overlap itself, and a digit run holds no 'c': the next
        // candidate starts after this one, so the whole scan stays linear.
        from = first;
    }
}

// The channel number of a key's digits; SIZE_MAX when it is larger than that.
inline std::size_t channel_number(std::string_view digits) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t v = 0;
    for (const char c : digits) {
        const std::size_t d = static_cast<std::size_t>(c - '0');
        if (v > (kMax - d) / 10) return kMax;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace zemp::ac
