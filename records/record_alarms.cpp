#include "records/record_alarms.h"

#include "ac/ac_alarms.h"
#include "dc/dc_alarms.h"
#include "records/blob_fields.h"
#include "rc/rc_alarms.h"

namespace {

using Label = std::string (*)(std::size_t);

// Every row of a table active on one unit's bytes.
template <std::size_t N>
void rows(const zemp::AlarmRow (&table)[N], Label label, std::size_t u, const unsigned char* unit,
          std::vector<RecordAlarm>& out) {
    for (const zemp::AlarmRow& row : table)
        if (row.when.holds(unit)) out.push_back({row.kind, row.key, row.alarmId, row.name, label(u) + row.suffix});
}

// The same for each unit record after the header, skipping a unit on whose
// record `only` does not hold.
template <std::size_t N>
void per_unit(const zemp::AlarmRow (&table)[N], Label label, const unsigned char* first, std::size_t size,
              std::size_t units, const zemp::Active* only, std::vector<RecordAlarm>& out) {
    for (std::size_t u = 0; u < units; ++u) {
        const unsigned char* unit = first + u * size;
        if (!only || only->holds(unit)) rows(table, label, u, unit, out);
    }
}

}  // namespace

bool record_alarms(int dataId, const unsigned char* bytes, std::size_t length, std::vector<RecordAlarm>& out) {
    out.clear();
    const records::Blob* blob = records::blob_for(dataId);
    const long counted = blob ? blobs::units_in(*blob, bytes, length) : -1;
    if (counted < 0) return false;
    const std::size_t unitSize = blob->unit ? blob->unit->size : 0;
    const unsigned char* units = bytes + blob->header->size;
    const std::size_t n = static_cast<std::size_t>(counted);
    switch (dataId) {
        case 5257:
            // Channels' voltages and frequency, the unit's phase currents, then the
            // channels' user-defined alarms where all their states came.
            per_unit(zemp::ac::kChannelAlarms, zemp::ac::channel_label, units, unitSize, n, nullptr, out);
            rows(zemp::ac::kUnitAlarms, zemp::no_label, 0, bytes, out);
            per_unit(zemp::ac::kUserAlarms, zemp::ac::input_label, units, unitSize, n, &zemp::ac::kUserAlarmsChecked,
                     out);
            break;
        case 5258:
            rows(zemp::dc::kVoltageAlarms, zemp::no_label, 0, bytes, out);
            if (zemp::dc::kFuseAlarmsChecked.holds(bytes))
                for (std::size_t i = 0; i < static_cast<std::size_t>(tele_c_zemp_dc::ALERT_M_SIZE()); ++i)
                    rows(zemp::dc::kFuseAlarms, zemp::dc::fuse_label, i, bytes + i, out);
            break;
        case 5259:
            per_unit(zemp::rc::kModuleFault, zemp::rc::module_label, units, unitSize, n, nullptr, out);
            per_unit(zemp::rc::kUserAlarms, zemp::rc::ordinal_label, units, unitSize, n, &zemp::rc::kUserAlarmsChecked,
                     out);
            break;
        default: return false;
    }
    return true;
}
