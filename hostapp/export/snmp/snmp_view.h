// What the SNMP subagent serves, kept apart from the agent itself: each plant's
// devices, last records and active alarms as its poll loop saw them (a
// PlantView, made on the plant's thread and handed over whole), the
// notifications waiting for the master agent, and the objects those give.
//
// A plant's thread never waits for the agent: it swaps its view in and queues
// its notifications under a mutex held for that moment only. The agent's thread
// takes the views when it serves a request and builds the objects from them and
// the plants' health.
#pragma once

#include <cstdint>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapp/events/event_fanout.h"
#include "hostapp/events/plant_health.h"
#include "hostapp/export/snmp/zemp_mib.h"

namespace hostapp::snmp {

// An active alarm as the alarm table and the notifications show it.
struct AlarmRow {
    std::uint32_t index = 0;  // within its plant, from 1, given at the raise
    std::string deviceType;
    unsigned device = 0;
    int kind = 0;
    std::string alarmId, key, name, text, nameEn;
    int severity = 4;  // ZempSeverity: critical(3), major(4), minor(5), warning(6)
    std::int64_t raisedMs = 0;
};

struct DeviceRecord {
    std::string type;
    unsigned dataId = 0;
    int blobId = 0;  // the data id the record was published under
    std::vector<unsigned char> blob;
};

struct PlantView {
    std::vector<DeviceRecord> devices;  // in the order they first published
    std::vector<AlarmRow> alarms;       // in the order they were raised
};

struct Notification {
    NotificationKind kind = kAlarmRaised;
    std::uint32_t plantIndex = 0;
    std::string plant;
    AlarmRow alarm;  // raised and cleared
    unsigned dropped = 0;
};

// The views of every plant and the queue of notifications, shared by the plants'
// threads and the agent's.
class SnmpModel {
public:
    explicit SnmpModel(std::size_t queueMax) : queueMax_(queueMax ? queueMax : 1) {}

    // The plant's number (the same for a name while the process runs).
    std::uint32_t addPlant(const std::string& name);
    void removePlant(const std::string& name);
    void setView(const std::string& name, std::shared_ptr<const PlantView> view);

    // Queues a notification; the oldest goes when the queue is full.
    void notify(Notification n);
    // At most `max` of what is queued, oldest first, with one kDropped
    // notification in front when the queue had to drop any since the last take.
    std::vector<Notification> takeQueued(std::size_t max = SIZE_MAX);
    std::size_t queued() const;

    struct Plant {
        std::uint32_t index = 0;
        std::string name;
        std::shared_ptr<const PlantView> view;
    };
    // Every plant polled now, by number; and a counter that moves with every change.
    std::vector<Plant> plants() const;
    std::uint64_t generation() const;

private:
    const std::size_t queueMax_;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint32_t> numbers_;  // every name seen
    std::map<std::uint32_t, Plant> plants_;
    std::deque<Notification> queue_;
    unsigned dropped_ = 0;
    std::uint64_t generation_ = 0;
};

// One plant's events into its view and its notifications. On the plant's thread.
class SnmpSink : public QuietSink {
public:
    // `health` (may be null) gives the site's severities, which a reload may change.
    SnmpSink(SnmpModel& model, std::string plant, AlarmTracker& tracker, WallClock clock,
             const HealthBoard* health = nullptr);

    void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) override;
    void alarmChange(const AlarmChange& change) override;
    void round(const RoundReport& report) override;
    void error(const ErrorReport& report) override;
    void reconfigured() override;

private:
    void hand_over();
    void line_event(NotificationKind kind);
    AlarmRow row_of(const AlarmOf& a, const char* severity, std::int64_t raisedMs);

    SnmpModel& model_;
    std::string plant_;
    std::uint32_t index_;
    AlarmTracker& tracker_;
    WallClock clock_;
    const HealthBoard* health_;
    PlantView view_;
    std::uint32_t nextAlarm_ = 1;
    bool lost_ = false;
};

// ZempSeverity of a severity word ("critical" 3 ... "warning" 6); major for another.
int zemp_severity(const std::string& word);

// One object's value.
struct Var {
    enum Type { Integer, Gauge, Unsigned, Octets, ObjectId, TimeTicks };
    Type type = Integer;
    std::int64_t number = 0;
    std::string octets;
    Oid oid;
};
using Objects = std::map<Oid, Var>;

// DateAndTime of a time in ms since the epoch, UTC: 11 octets; 8 zero octets for 0.
std::string date_and_time(std::int64_t ms);

// A plant's entities are numbered from (index - 1) * kEntitiesPerPlant + 1; the
// plants from kMaxEntityPlants on (more than any machine polls) have none.
constexpr std::uint32_t kEntitiesPerPlant = 10000;
constexpr std::uint32_t kMaxEntityPlants = 214747;

// The objects of one plant's view and health (null: not known): its rows of
// ZEMP-MIB's tables, and its entities in entPhysicalTable and entPhySensorTable.
Objects build_plant_objects(const SnmpModel::Plant& plant, const PlantHealth* health);
// Every plant's, `health` by plant name.
Objects build_objects(const std::vector<SnmpModel::Plant>& plants, const std::map<std::string, PlantHealth>& health);
// What of a plant's health its objects show, as one text: equal texts, equal objects.
std::string health_signature(const PlantHealth* health);

// A notification's variable bindings after snmpTrapOID.0: its OID and objects.
Oid notification_oid(const Notification& n);
std::vector<std::pair<Oid, Var>> notification_objects(const Notification& n);

}  // namespace hostapp::snmp
