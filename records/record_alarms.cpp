/*
 * Turns a published record's raw bytes into the list of alarms active in it. The blob's length is
 * first checked against its header's unit count. Then the data id's alarm tables are applied in
 * order, each to the header, to every unit record or to a run of single bytes, and matching rows
 * are appended to the caller's list.
 */
#include "records/record_alarms.h"

#include "records/alarm_rows.h"
#include "records/blob_fields.h"

namespace {

// Every row of a table active on one unit's bytes.
void rows(const records::AlarmTableText& table, std::size_t u, const unsigned char* unit,
          std::vector<RecordAlarm>& out) {
    for (std::size_t r = 0; r < table.count; ++r) {
        const records::AlarmRowText& row = table.rows[r];
        if (row.when.holds(unit))
            out.push_back({row.kind, row.key, row.alarmId, row.name, table.label.of(u) + row.suffix});
    }
}

}  // namespace

bool record_alarms(int dataId, const unsigned char* bytes, std::size_t length, std::vector<RecordAlarm>& out) {
    out.clear();
    const records::Blob* blob = records::blob_for(dataId);
    // An unknown data id is folded into the -1 that units_in gives for a wrong length, so no row
    // test touches the bytes before the length is known to fit.
    const long counted = blob ? blobs::units_in(*blob, bytes, length) : -1;
    if (counted < 0) return false;
    std::size_t tables = 0;
    const records::AlarmTableText* table = records::alarm_tables(dataId, tables);
    if (!table) return false;
    const std::size_t unitSize = blob->unit ? blob->unit->size : 0;
    const unsigned char* units = bytes + blob->header->size;
    const std::size_t n = static_cast<std::size_t>(counted);
    for (const records::AlarmTableText* t = table; t != table + tables; ++t) {
        switch (t->scope) {
            case records::AlarmScope::Header:
                if (!t->only || t->only->holds(bytes)) rows(*t, 0, bytes, out);
                break;
            case records::AlarmScope::EachUnit:
                for (std::size_t u = 0; u < n; ++u) {
                    const unsigned char* unit = units + u * unitSize;
                    if (!t->only || t->only->holds(unit)) rows(*t, u, unit, out);
                }
                break;
            case records::AlarmScope::EachByte:
                // `only` is tested once against the header, but each row is tested from byte i on;
                // i counts from the blob's first byte and also picks the label.
                if (!t->only || t->only->holds(bytes))
                    for (std::size_t i = 0; i < t->bytes; ++i) rows(*t, i, bytes + i, out);
                break;
        }
    }
    return true;
}
