// zemp-blob: decodes a blob of the plant's devices (as published, stored in the
// history or restored) for a person in the field. The blob comes as hex, from the
// command line or standard input, for example the "hex" of a publish or history
// event, or `sqlite3 history.db "select hex(bytes) from ..."`.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program_cli.h"
#include "hostapp/blob_fields.h"
#include "host/frame_codec.h"

namespace {

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string value_text(const blobs::Value& v) {
    if (v.def->type == records::Type::Stamp) return v.text;
    std::string s;
    for (std::size_t i = 0; i < v.numbers.size(); ++i) {
        if (i) s += ' ';
        s += number_text(v.numbers[i]);
    }
    if (v.def->unit && *v.def->unit) {
        s += ' ';
        s += v.def->unit;
    }
    return s;
}

void list(const std::vector<blobs::Value>& values, const char* indent) {
    for (const blobs::Value& v : values) std::printf("%s%-20s %s\n", indent, v.def->name, value_text(v).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    cli::Program program("zemp-blob", "zemp-blob [--json] DATA_ID [HEX]",
                         "Decodes a blob of zemp.so's devices: DATA_ID 5257 (AC distribution unit),\n"
                         "5258 (DC distribution unit) or 5259 (rectifier group). HEX is the blob in hex\n"
                         "digits (blanks and line breaks ignored); without it, it is read from standard input.");
    CLI::App& app = program.app();
    bool json = false;
    std::vector<std::string> words;
    app.add_flag("--json", json, "one JSON object with every field instead of the listing");
    app.add_option("DATA_ID", words, "the data id, then the blob's hex (else standard input)")->option_text("[HEX]");
    if (const std::optional<int> done = program.parse(argc, argv)) return *done;
    if (words.empty() || words.size() > 2) return program.refuse("give a data id and the blob's hex (see --help)");
    auto fail = [&program](const std::string& why, int status) { return program.fail(status, why); };

    char* end = nullptr;
    const long dataId = std::strtol(words[0].c_str(), &end, 10);
    if (end == words[0].c_str() || *end != '\0') return program.refuse("data id is not a number: " + words[0]);

    std::string text;
    if (words.size() == 2) {
        text = words[1];
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') digits += c;
    std::vector<std::uint8_t> bytes;
    if (!frame::from_hex(digits, bytes)) return fail("the blob is not an even number of hex digits", 1);

    blobs::Decoded decoded;
    std::string error;
    if (!blobs::decode(static_cast<int>(dataId), bytes.data(), bytes.size(), decoded, error)) return fail(error, 1);

    if (json) {
        std::printf("%s\n", blobs::to_json(decoded).c_str());
        return 0;
    }
    std::printf("%s (data id %ld), %zu bytes\n", decoded.record->deviceType, dataId, bytes.size());
    list(decoded.header, "  ");
    for (std::size_t k = 0; k < decoded.units.size(); ++k) {
        std::printf("  %s %zu\n", decoded.record->unitLabel, k + 1);
        list(decoded.units[k], "    ");
    }
    return 0;
}
