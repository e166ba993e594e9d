// One threshold rule of the host. Devices only move, copy and reserve lists of
// rules; the host fills them and evaluates them in DoBatchCheckThreshold.
#pragma once

#include <cstdint>
#include <string>

struct rule_value {
    std::uint8_t byte_a = 0;
    std::string text_a;
    std::string text_b;
    std::uint32_t word_a = 0;
    std::uint32_t word_b = 0;
    std::string text_c;
    std::string text_d;
    std::uint32_t word_c = 0;
};
