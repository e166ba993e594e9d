// records/' alarm descriptions against the devices' own tables: the same rows with
// the same condition bytes and codes, the same labels, the same condition for a
// table read only where its states all came, and the tables in the devices' order.
// A row changed on one side only would let the history page show alarms the
// device never raised, or miss ones it did.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "ac/ac_alarms.h"
#include "dc/dc_alarms.h"
#include "rc/rc_alarms.h"
#include "records/alarm_rows.h"

namespace {

// One of a device's tables, in the form the devices keep it.
struct DeviceTable {
    const zemp::AlarmRow* rows;
    std::size_t count;
    std::string (*label)(std::size_t);
    const zemp::Active* only;
};

template <std::size_t N>
DeviceTable device(const zemp::AlarmRow (&rows)[N], std::string (*label)(std::size_t),
                   const zemp::Active* only = nullptr) {
    return DeviceTable{rows, N, label, only};
}

struct Family {
    const char* name;
    int dataId;
    std::vector<DeviceTable> tables;  // in the order the device reports them
};

const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        {"AC",
         5257,
         {device(zemp::ac::kChannelAlarms, zemp::ac::channel_label), device(zemp::ac::kUnitAlarms, zemp::no_label),
          device(zemp::ac::kUserAlarms, zemp::ac::input_label, &zemp::ac::kUserAlarmsChecked)}},
        {"DC",
         5258,
         {device(zemp::dc::kVoltageAlarms, zemp::no_label),
          device(zemp::dc::kFuseAlarms, zemp::dc::fuse_label, &zemp::dc::kFuseAlarmsChecked)}},
        {"RC",
         5259,
         {device(zemp::rc::kModuleFault, zemp::rc::module_label),
          device(zemp::rc::kUserAlarms, zemp::rc::ordinal_label, &zemp::rc::kUserAlarmsChecked)}},
    };
    return all;
}

void expect_same_when(const records::AlarmWhen& ours, const zemp::Active& theirs, const std::string& where) {
    EXPECT_EQ(ours.at, theirs.at) << where;
    EXPECT_EQ(ours.anyNonZero, theirs.anyNonZero) << where;
    EXPECT_EQ(ours.code, theirs.code) << where;
}

TEST(RecordAlarmRows, EveryTableMatchesTheDevicesTable) {
    for (const Family& family : families()) {
        std::size_t count = 0;
        const records::AlarmTableText* ours = records::alarm_tables(family.dataId, count);
        ASSERT_NE(ours, nullptr) << family.name;
        ASSERT_EQ(count, family.tables.size()) << family.name;
        for (std::size_t t = 0; t < count; ++t) {
            const records::AlarmTableText& table = ours[t];
            const DeviceTable& theirs = family.tables[t];
            const std::string where = std::string(family.name) + " table " + std::to_string(t);
            ASSERT_EQ(table.count, theirs.count) << where;
            for (std::size_t r = 0; r < table.count; ++r) {
                const records::AlarmRowText& a = table.rows[r];
                const zemp::AlarmRow& b = theirs.rows[r];
                const std::string row = where + " row " + std::to_string(r);
                EXPECT_EQ(a.kind, b.kind) << row;
                EXPECT_STREQ(a.key, b.key) << row;
                EXPECT_STREQ(a.alarmId, b.alarmId) << row;
                EXPECT_STREQ(a.name, b.name) << row;
                EXPECT_STREQ(a.suffix, b.suffix) << row;
                expect_same_when(a.when, b.when, row);
            }
            for (std::size_t u = 0; u < 12; ++u)
                EXPECT_EQ(table.label.of(u), theirs.label(u)) << where << " unit " << u;
            ASSERT_EQ(table.only == nullptr, theirs.only == nullptr) << where;
            if (table.only) expect_same_when(*table.only, *theirs.only, where + " (read only where)");
        }
    }
}

TEST(RecordAlarmRows, OnlyThePublishedRecordsHaveTables) {
    for (int dataId : {0, 5256, 5260, -1}) {
        std::size_t count = 7;
        EXPECT_EQ(records::alarm_tables(dataId, count), nullptr) << dataId;
        EXPECT_EQ(count, 0u) << dataId;
    }
}

}  // namespace
