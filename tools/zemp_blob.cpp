// zemp-blob: decodes a blob of the plant's devices (as published, stored in the
// history or restored) for a person in the field. The blob comes as hex, from the
// command line or standard input, for example the "hex" of a publish or history
// event, or `sqlite3 history.db "select hex(bytes) from ..."`. With --db it
// exports the history's records of a period instead, one line per record.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <tuple>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program_cli.h"
#include "records/blob_fields.h"
#include "hostapp/history/history_export.h"
#include "kit/time_text.h"
#include "frame/frame_codec.h"

using namespace hostapp;

namespace {

// Six significant digits without trailing zeros: 53.50 prints as "53.5", 1234567 as "1.23457e+06".
std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// A stamp brings its own text; any other value is its numbers joined by blanks, with the unit once
// at the end. Numbers 220, 221 and 219 with the unit V give "220 221 219 V".
std::string value_text(const blobs::Value& v) {
    if (v.def->type == records::Type::Stamp) return v.text;
    std::string s;
    for (std::size_t i = 0; i < v.numbers.size(); ++i) {
        if (i) s += ' ';
        s += number_text(v.numbers[i]);
    }
    // The unit may be a null pointer or an empty string; the pointer is tested before its first
    // character is read, and neither case leaves a trailing blank.
    if (v.def->unit && *v.def->unit) {
        s += ' ';
        s += v.def->unit;
    }
    return s;
}

// Names are padded to 20 columns so the values line up; a longer name is not cut but pushes its
// value to the right.
void list(const std::vector<blobs::Value>& values, const char* indent) {
    for (const blobs::Value& v : values) std::printf("%s%-20s %s\n", indent, v.def->name, value_text(v).c_str());
}

// What main() gathers from the options for export_history(). Without json the output is CSV, so
// --csv itself needs no field here.
struct Export {
    std::string db;
    history_export::Period period;
    bool json = false;
};

// The stored records of the period, one line each. CSV takes two passes: the
// first finds every column the records of the period have (devices of several
// kinds, or a count that changed, have different ones), so that one header
// line serves every row, with empty cells where a record has no such field.
int export_history(const cli::Program& program, const Export& x) {
    std::string error;
    long undecoded = 0;
    std::string firstReason;
    // Counts each record left out but keeps only the first reason, so a long run of bad records
    // ends in a single message.
    auto skip = [&](const history_export::Record& r, const std::string& why) {
        if (undecoded++ == 0) firstReason = "row " + std::to_string(r.id) + ": " + why;
    };
    bool ok;
    // A history shared by several plants holds one device id once per plant: the
    // plant goes beside each row.
    bool plants = false;
    if (x.json) {
        // plants is filled in by read() and used by the callback of the same pass, so it has to be
        // set before the first record is handed over.
        ok = history_export::read(
            x.db, x.period,
            [&](const history_export::Record& r) {
                std::string why;
                const std::string line = history_export::json_line(r, why, plants);
                // An empty line is the sign that the record could not be decoded; why then holds
                // the reason.
                if (line.empty()) return skip(r, why);
                std::fputs(line.c_str(), stdout);
                std::fputc('\n', stdout);
            },
            error, &plants);
    } else {
        // names keeps the columns in the order they were first seen, and index gives each name its
        // position there. The two must grow together, as the second pass places its cells through
        // index.
        std::vector<std::string> names;
        std::map<std::string, std::size_t> index;
        history_export::Columns cells;
        ok = history_export::read(
            x.db, x.period,
            [&](const history_export::Record& r) {
                std::string why;
                // Not counted here: the second pass meets the same record again and reports it
                // through skip(), so counting in both would double the number.
                if (!history_export::columns(r, cells, why)) return;
                for (const auto& c : cells)
                    if (index.emplace(c.first, names.size()).second) names.push_back(c.first);
            },
            error, &plants);
        // The header waits for the first pass to succeed, so a database that can't be read leaves
        // nothing on standard output.
        if (ok) {
            std::string line = plants ? "time,plant,device,data_id" : "time,device,data_id";
            for (const std::string& n : names) line += "," + n;
            std::printf("%s\n", line.c_str());
            std::vector<std::string> row(names.size());
            // This pass does not ask for plants again: the rows must keep the layout of the header
            // already printed.
            ok = history_export::read(
                x.db, x.period,
                [&](const history_export::Record& r) {
                    std::string why;
                    if (!history_export::columns(r, cells, why)) return skip(r, why);
                    // The row is reused, so it is emptied first; otherwise a field this record
                    // lacks would show the value of the record before it.
                    std::fill(row.begin(), row.end(), std::string());
                    for (const auto& c : cells) {
                        const auto it = index.find(c.first);
                        if (it != index.end())
                            row[it->second] = c.second;  // rows stored since the first pass have none
                    }
                    // These leading cells must match the fixed part of the header in number and
                    // order, the plant included.
                    std::string out = history_export::time_text(r.time) + "," +
                                      (plants ? r.plant + "," : std::string()) + std::to_string(r.device) + "," +
                                      std::to_string(r.dataId);
                    for (const std::string& cell : row) out += "," + cell;
                    std::fputs(out.c_str(), stdout);
                    std::fputc('\n', stdout);
                },
                error);
        }
    }
    if (!ok) return program.fail(1, error);
    // The message is a notice, not a failure: the records that could be decoded are out, and the
    // export still ends with status 0.
    if (undecoded > 0)
        program.fail(0, std::to_string(undecoded) + " stored records could not be decoded and are left out (" +
                            firstReason + ")");
    return 0;
}

}  // namespace

// Works in one of two modes. With --db the options become a period and export_history() does the
// rest; otherwise one blob is read, decoded and printed. Arguments that don't fit the mode are
// refused before any data is read.
int main(int argc, char** argv) {
    cli::Program program("zemp-blob",
                         "zemp-blob [--json] DATA_ID [HEX]\n"
                         "       zemp-blob --db FILE [--plant NAME] [--device N] [--since TIME] [--until TIME]\n"
                         "                 [--csv | --json]",
                         "Decodes a blob of zemp.so's devices: DATA_ID 5257 (AC distribution unit),\n"
                         "5258 (DC distribution unit) or 5259 (rectifier group). HEX is the blob in hex\n"
                         "digits (blanks and line breaks ignored); without it, it is read from standard input.\n"
                         "With --db, prints the records stored in zemp-host's history as a time series,\n"
                         "one line per record, in the order they were stored.",
                         "TIME: 2026-12-18, 2026-12-18 13:04 or 2026-12-18T13:04:35 in local time, with Z\n"
                         "or +01:00 after it for another zone, or @SECONDS since the epoch.");
    CLI::App& app = program.app();
    bool json = false, csv = false;
    Export x;
    std::string device, since, until, plant;
    // Takes both positional arguments, so their number is checked by hand further down.
    std::vector<std::string> words;
    app.add_flag("--json", json, "one JSON object with every field instead of the listing;\nwith --db, one per record");
    app.add_option("DATA_ID", words, "the data id, then the blob's hex (else standard input)")->option_text("[HEX]");
    // The option pointers are kept because count() tells an option that was not given from one
    // given with an empty text.
    CLI::Option* db =
        app.add_option("--db", x.db, "the history database to export (opened read-only)")->option_text("FILE");
    CLI::Option* plantFlag =
        app.add_option("--plant", plant, "only the records of the plant NAME (\"\" for a single unnamed plant)")
            ->option_text("NAME");
    CLI::Option* deviceFlag =
        app.add_option("--device", device, "only the records of the device with data id N")->option_text("N");
    CLI::Option* sinceFlag =
        app.add_option("--since", since, "only records stored at TIME or later")->option_text("TIME");
    CLI::Option* untilFlag = app.add_option("--until", until, "only records stored before TIME")->option_text("TIME");
    app.add_flag("--csv", csv, "comma-separated, a header line first (the default with --db)");
    // A value here means the program is to end at once with that status.
    if (const std::optional<int> done = program.parse(argc, argv)) return *done;
    if (deviceFlag->count()) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(device.c_str(), &end, 10);
        // strtoull() alone would accept leading blanks and a sign, and would wrap "-1" to a huge
        // number, so the first character must be a digit. The test of *end refuses "12x", and the
        // last one refuses 4294967296, which would become 0 when narrowed.
        if (device.empty() || !std::isdigit(static_cast<unsigned char>(device[0])) || *end != '\0' || errno != 0 ||
            n > 0xFFFFFFFFULL)
            return program.refuse("--device needs a data id from 0 to 4294967295, not \"" + device + "\"");
        x.period.device = static_cast<std::uint32_t>(n);
    }
    // The tuples hold pointers, so although each is copied, the result is written straight into
    // x.period. A bound that was not given is left as it was.
    for (auto [flag, text, into] :
         {std::make_tuple(sinceFlag, &since, &x.period.since), std::make_tuple(untilFlag, &until, &x.period.until)}) {
        if (!flag->count()) continue;
        std::int64_t t;
        if (!history_export::parse_time(*text, t))
            return program.refuse(flag->get_name() +
                                  " needs a time such as 2026-12-18, 2026-12-18T13:04:35Z or @SECONDS, not \"" + *text +
                                  "\"");
        *into = t;
    }
    // Decided by count(), not by the text, since an empty name is a valid choice: it selects the
    // unnamed plant.
    if (plantFlag->count()) x.period.plant = plant;
    if (db->count()) {
        if (!words.empty()) return program.refuse("--db takes no data id or blob (see --help)");
        if (json && csv) return program.refuse("--csv and --json exclude each other");
        x.json = json;
        return export_history(program, x);
    }
    // Reached only without --db, where these options would have no effect; refusing them beats
    // ignoring them silently.
    if (plantFlag->count() || deviceFlag->count() || sinceFlag->count() || untilFlag->count() || csv)
        return program.refuse("--plant, --device, --since, --until and --csv go with --db (see --help)");
    // Hex with blanks has to be quoted as one argument: 5258 01 02 makes three words and is
    // refused, 5258 "01 02" makes two.
    if (words.empty() || words.size() > 2) return program.refuse("give a data id and the blob's hex (see --help)");
    auto fail = [&program](const std::string& why, int status) { return program.fail(status, why); };

    char* end = nullptr;
    errno = 0;
    const long long dataId = std::strtoll(words[0].c_str(), &end, 10);
    // The first test catches a text with no number at all, the second anything left after the
    // number, such as "5258x".
    if (end == words[0].c_str() || *end != '\0') return program.refuse("data id is not a number: " + words[0]);
    // Checked before it is narrowed: 4294972554 is not 5258.
    if (errno == ERANGE || dataId < 0 || dataId > INT_MAX) return program.refuse("data id out of range: " + words[0]);

    std::string text;
    if (words.size() == 2) {
        text = words[1];
    } else {
        // Reads to the end of the input, so hex spread over several lines is taken as one blob.
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') digits += c;
    std::vector<std::uint8_t> bytes;
    if (!frame::from_hex(digits, bytes)) return fail("the blob is not an even number of hex digits", 1);

    blobs::Decoded decoded;
    std::string error;
    // Decoded as a whole before anything is printed, so a blob that fails gives only the error and
    // status 1, no partial listing.
    if (!blobs::decode(static_cast<int>(dataId), bytes.data(), bytes.size(), decoded, error)) return fail(error, 1);

    if (json) {
        std::printf("%s\n", blobs::to_json(decoded).c_str());
        return 0;
    }
    std::printf("%s (data id %lld), %zu bytes\n", decoded.record->deviceType, dataId, bytes.size());
    list(decoded.header, "  ");
    for (std::size_t k = 0; k < decoded.units.size(); ++k) {
        // Units are numbered from 1 for the reader, though the index starts at 0.
        std::printf("  %s %zu\n", decoded.record->unitLabel, k + 1);
        list(decoded.units[k], "    ");
    }
    return 0;
}
