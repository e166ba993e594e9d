// The history database read back as a time series: the stored records of a
// period, decoded, one line per record, as CSV for a spreadsheet or as JSON
// lines for a script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hostapp {

namespace history_export {

struct Period {
    std::optional<std::string> plant;     // one plant's rows ("" the unnamed plant's), or all
    std::optional<std::uint32_t> device;  // one device's data id, or all
    std::optional<std::int64_t> since;    // seconds since the epoch, inclusive
    std::optional<std::int64_t> until;    // exclusive
};

struct Record {
    std::int64_t id = 0;
    std::string plant;  // "" for the unnamed plant, and in a history from before plants had names
    std::uint32_t device = 0;
    std::uint32_t dataId = 0;
    std::int64_t time = 0;
    std::vector<unsigned char> bytes;
};

// Calls `each` for every stored record of the period, in the order they were
// stored, those of packed runs among them. Only a regular file is opened (a FIFO
// or a device would hold the reader for good), read-only and never created; false
// with the reason for a file that is missing, not a regular file or not a history.
// `severalPlants`, when given, is set before the first record: whether the
// history holds the rows of more than one plant (whatever the period).
bool read(const std::string& path, const Period& period, const std::function<void(const Record&)>& each,
          std::string& error, bool* severalPlants = nullptr);

// A stored time for people: RFC 3339 in UTC for years 1970 to 9999, else the
// number of seconds itself (a time no clock of the plant gives, shown as stored).
std::string time_text(std::int64_t seconds);
// Whether a stored time has a date of years 1970 to 9999.
bool time_in_range(std::int64_t seconds);

// Runs: a plant's device's oldest records of one data id, stored together in
// one row of "history_run" once newer ones follow (the history's format 2; a
// format-1 file has only the rows of "history"). A run's bytes are a zstd frame
// (with its checksum) of its records in the order they were stored, each as its row id and time
// after the previous one's (unsigned and zigzag LEB128), its length, and its
// bytes, XORed with the previous record's where both are as long: a record that
// repeats is a few zero bytes, which compress to almost nothing.
std::vector<unsigned char> encode_run(const std::vector<Record>& records);
// The same a record at a time, with one zstd context and its buffers kept from
// run to run and made at once, so that a writer packing runs for months
// allocates them when it starts and not again.
class RunEncoder {
public:
    // The bytes a run's records take at most (about; the record that passes them
    // is the last), for the buffers, taken at once.
    static constexpr std::size_t kRunBytes = 64 * 1024;
    RunEncoder();
    ~RunEncoder();
    RunEncoder(const RunEncoder&) = delete;
    RunEncoder& operator=(const RunEncoder&) = delete;
    void begin();
    void add(std::int64_t id, std::int64_t time, const unsigned char* bytes, std::size_t length);
    // Whether the run holds kRunBytes or more.
    bool full() const { return plain_.size() >= kRunBytes; }
    // The run of the records added since begin(); empty when zstd fails.
    const std::vector<unsigned char>& finish();

private:
    void* context_ = nullptr;  // ZSTD_CCtx
    std::vector<unsigned char> plain_, before_, packed_;
    std::int64_t id_ = 0, time_ = 0;
    bool first_ = true;
};
// The records of a run, `device` and `dataId` its row's; false, with the reason,
// for bytes that are not a whole run of `rounds` records.
bool decode_run(const unsigned char* data, std::size_t length, std::int64_t rounds, std::uint32_t device,
                std::uint32_t dataId, std::vector<Record>& out, std::string& error);

// A time of the command line, as seconds since the epoch: "2026-12-18",
// "2026-12-18 13:04", "2026-12-18T13:04:35", each in local time, or with "Z" or
// "+01:00" after it; "@1766062475" is the number itself. False for anything else,
// and for a time before 1970 or after 9999.
bool parse_time(const std::string& text, std::int64_t& out);

// The fields of a record as columns: "current_a", "switch_user_state_1" ...,
// then the units' as "channel_1_voltage_a" ...; the record's own "data_id" is
// left out (it is the device's). False (reason in `error`) for a record that
// does not decode.
using Columns = std::vector<std::pair<std::string, std::string>>;
bool columns(const Record& r, Columns& out, std::string& error);

// One JSON line: {"time":..,"device":..,"data_id":..,"fields":{..}}, with
// "plant" after "time" when `withPlant`; "time" is a number for a time outside
// years 1970 to 9999. Empty with the reason for a record that does not decode.
std::string json_line(const Record& r, std::string& error, bool withPlant = false);

}  // namespace history_export

}  // namespace hostapp
