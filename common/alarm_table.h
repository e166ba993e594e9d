// Alarm tables as data. A table is a constexpr array of rows; AlarmTexts turns it,
// for a number of units (channels, modules, fuses), into the strings of every
// check once, and again only when the number of units changes, so that a round
// reports its alarms without building strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/qor_device.h"

namespace zemp {

struct AlarmRow {
    int kind;
    const char* key;
    const char* alarmId;
    const char* name;
    const char* suffix;  // appended to the unit's label to make the text
};

struct AlarmCall {
    int kind = 0;
    std::string key;
    std::string alarmId;
    std::string name;
    std::string text;
};

class AlarmTexts {
public:
    // Builds rows x units calls, text = label(unit) + row.suffix, unless they are
    // already built for this table and this number of units.
    template <typename LabelFn>
    void prepare(const AlarmRow* rows, std::size_t rowCount, std::size_t units, LabelFn label) {
        if (rows == rows_ && units == units_) return;
        rows_ = rows;
        units_ = units;
        rowCount_ = rowCount;
        calls_.clear();
        calls_.reserve(rowCount * units);
        for (std::size_t u = 0; u < units; ++u) {
            const std::string prefix = label(u);
            for (std::size_t r = 0; r < rowCount; ++r) {
                AlarmCall c;
                c.kind = rows[r].kind;
                c.key = rows[r].key;
                c.alarmId = rows[r].alarmId;
                c.name = rows[r].name;
                c.text = prefix + rows[r].suffix;
                calls_.push_back(std::move(c));
            }
        }
    }

    const AlarmCall& at(std::size_t unit, std::size_t row) const { return calls_[unit * rowCount_ + row]; }
    std::size_t units() const { return units_; }

private:
    const AlarmRow* rows_ = nullptr;
    std::size_t rowCount_ = 0;
    std::size_t units_ = 0;
    std::vector<AlarmCall> calls_;
};

// One check: the alarm's state now, with the device's next sequence number.
inline void report(QORVDevice& device, const AlarmCall& call, bool active) {
    device.CheckThresholdBool(call.kind, call.key, call.alarmId, call.name, call.text, active,
                              device.alarmSeq_++);
}

// The label of unit u as "<prefix><u + 1>" (e.g. 交流屏1, 第2, 模块3).
inline std::string numbered(const char* prefix, std::size_t u, const char* after = "") {
    return std::string(prefix) + std::to_string(u + 1) + after;
}

}  // namespace zemp
