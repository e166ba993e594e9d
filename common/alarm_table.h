// Alarm tables as data. A family's table is a constexpr array of rows, each with
// the host's kind, key, alarm id, name and text suffix and, as data too, the
// condition that makes it active: a state byte of the unit's record (a channel, a
// module, the unit's header) that holds a given code, or that is not 0.
//
// AlarmTable turns a table, for a number of units (channels, modules, fuses),
// into the strings of every check once, and again only when the number of units
// changes, so that a round reports its alarms without building strings. A table
// whose rows only count for a unit that received all its states names that as data
// too: an Active condition on the unit's count byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/qor_device.h"

namespace zemp {

// When a row is active: the byte at `at` in the unit's record holds `code`, or,
// for a row made with not_zero(), holds anything but 0.
struct Active {
    std::size_t at;
    bool anyNonZero;
    std::uint8_t code;

    bool holds(const unsigned char* unit) const { return anyNonZero ? unit[at] != 0 : unit[at] == code; }
};

constexpr Active is(std::size_t at, std::uint8_t code) { return Active{at, false, code}; }
constexpr Active not_zero(std::size_t at) { return Active{at, true, 0}; }

struct AlarmRow {
    int kind;
    const char* key;
    const char* alarmId;
    const char* name;
    const char* suffix;  // appended to the unit's label to make the text
    Active when;
};

// One table of a device, bound to its rows and to the label of its units.
class AlarmTable {
public:
    using Label = std::string (*)(std::size_t unit);

    template <std::size_t N>
    AlarmTable(const AlarmRow (&rows)[N], Label label) : rows_(rows), rowCount_(N), label_(label) {}

    // Builds the calls of rows x units, text = label(unit) + row.suffix, unless they
    // are already built for this number of units.
    void prepare(std::size_t units) {
        if (prepared_ && units == units_) return;
        prepared_ = true;
        units_ = units;
        calls_.clear();
        calls_.reserve(rowCount_ * units);
        for (std::size_t u = 0; u < units; ++u) {
            const std::string prefix = label_(u);
            for (std::size_t r = 0; r < rowCount_; ++r) {
                const AlarmRow& row = rows_[r];
                calls_.push_back(Call{row.kind, row.key, row.alarmId, row.name, prefix + row.suffix, row.when});
            }
        }
    }

    // Every row for each record of `units` (channels, modules), unit after unit;
    // with `only`, a unit on whose record it does not hold is passed over (a table
    // whose rows depend on a count the unit received).
    template <typename Unit>
    void report(QORVDevice& device, const std::vector<Unit>& units, const Active* only = nullptr) {
        prepare(units.size());
        for (std::size_t u = 0; u < units.size(); ++u) {
            const unsigned char* unit = reinterpret_cast<const unsigned char*>(&units[u]);
            if (only == nullptr || only->holds(unit)) report_unit(device, u, unit);
        }
    }

    // Every row for unit u of a table of `units` units, whose state bytes start at
    // `unit` (the unit's header, a fuse of the record).
    void report(QORVDevice& device, std::size_t units, std::size_t u, const unsigned char* unit) {
        prepare(units);
        report_unit(device, u, unit);
    }

private:
    struct Call {
        int kind;
        std::string key;
        std::string alarmId;
        std::string name;
        std::string text;
        Active when;
    };

    // One check per row, in row order, with the device's next sequence numbers.
    void report_unit(QORVDevice& device, std::size_t u, const unsigned char* unit) const {
        for (std::size_t r = 0; r < rowCount_; ++r) {
            const Call& c = calls_[u * rowCount_ + r];
            device.CheckThresholdBool(c.kind, c.key, c.alarmId, c.name, c.text, c.when.holds(unit), device.alarmSeq_++);
        }
    }

    const AlarmRow* rows_;
    std::size_t rowCount_;
    Label label_;
    bool prepared_ = false;
    std::size_t units_ = 0;
    std::vector<Call> calls_;
};

// The label of unit u as "<prefix><u + 1><after>" (e.g. 交流屏1, 第2路交流输入, 模块3).
inline std::string numbered(const char* prefix, std::size_t u, const char* after = "") {
    return std::string(prefix) + std::to_string(u + 1) + after;
}

inline std::string no_label(std::size_t) { return std::string(); }

}  // namespace zemp
