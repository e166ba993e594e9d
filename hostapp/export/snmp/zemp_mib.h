// Where the objects zemp-host serves over SNMP sit: ZEMP-MIB (mibs/ZEMP-MIB.txt)
// under the module's arc, and the two standard tables every manager reads for
// physical entities and their sensors.
#pragma once

#include <cstdint>
#include <vector>

namespace hostapp::snmp {

using Oid = std::vector<std::uint32_t>;

// The module's arc: 32473 is the enterprise number reserved for documentation
// examples, a placeholder until the project holds one of its own. A site or
// distributor that moves the module edits this line and the MODULE-IDENTITY's
// value in mibs/ZEMP-MIB.txt.
inline const Oid kZempMibArc = {1, 3, 6, 1, 4, 1, 32473};

// Below the arc.
constexpr std::uint32_t kNotifications = 0, kObjects = 1;
// Below kObjects: the tables' entries are their table's .1.
constexpr std::uint32_t kPlantTable = 1, kDeviceTable = 2, kValueTable = 3, kAlarmTable = 4, kNotifyObjects = 5;

// The columns, as the MIB numbers them.
enum PlantColumn : std::uint32_t {
    kPlantName = 2,
    kPlantLineState,
    kPlantLastComplete,
    kPlantCritical,
    kPlantMajor,
    kPlantMinor,
    kPlantWarning
};
enum DeviceColumn : std::uint32_t { kDeviceType = 2, kDeviceDataId, kDeviceFresh, kDeviceUpdated };
enum ValueColumn : std::uint32_t {
    kValueRecord = 2,
    kValueLabel,
    kValueElement,
    kValueField,
    kValueScaled,
    kValueScale,
    kValueUnits,
    kValuePresent
};
enum AlarmColumn : std::uint32_t {
    kAlarmDeviceType = 2,
    kAlarmDeviceId,
    kAlarmId,
    kAlarmKey,
    kAlarmSeverity,
    kAlarmName,
    kAlarmText,
    kAlarmNameEn,
    kAlarmRaisedAt
};
// zempNotifyDropped, below kNotifyObjects.
constexpr std::uint32_t kNotifyDropped = 1;

// The notifications, below kNotifications.
enum NotificationKind : std::uint32_t {
    kAlarmRaised = 1,
    kAlarmCleared = 2,
    kLineLost = 3,
    kLineRestored = 4,
    kDropped = 5
};

// entPhysicalEntry and entPhySensorEntry.
inline const Oid kEntPhysicalEntry = {1, 3, 6, 1, 2, 1, 47, 1, 1, 1, 1};
inline const Oid kEntPhySensorEntry = {1, 3, 6, 1, 2, 1, 99, 1, 1, 1};

// The OID of a notification, of an object's column in a table, and of the
// module's objects.
inline Oid zemp_oid(std::initializer_list<std::uint32_t> tail) {
    Oid o = kZempMibArc;
    o.insert(o.end(), tail);
    return o;
}

}  // namespace hostapp::snmp
