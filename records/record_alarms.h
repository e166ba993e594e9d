// The alarms a published record holds active, read from the record's own state
// bytes with the alarm tables records/ describes (alarm_rows.h), which a test
// holds to the devices' own.
//
// A device reports its alarms each round from the record it publishes that
// round, table after table in a fixed order; the same tables applied to a stored
// record give the alarms that were active when it was stored. The history page
// marks where they were raised and cleared from one stored record to the next.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct RecordAlarm {
    int kind = 0;
    std::string key;
    std::string alarmId;
    std::string name;
    std::string text;

    bool operator==(const RecordAlarm& o) const {
        return kind == o.kind && key == o.key && alarmId == o.alarmId && name == o.name && text == o.text;
    }
    bool operator!=(const RecordAlarm& o) const { return !(*this == o); }
};

// The active alarms of a blob published under `dataId` (5257, 5258, 5259), in
// the order the device reports them; false for a blob that does not decode.
bool record_alarms(int dataId, const unsigned char* bytes, std::size_t length, std::vector<RecordAlarm>& out);
