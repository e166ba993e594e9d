/*
 * Turns each plant's poll events into immutable views and queued notifications, then turns those
 * views and the plants' health into sorted SNMP objects. SnmpSink edits a private PlantView and
 * hands a full copy to SnmpModel at the end of a round, on an error that marks the line lost, and
 * after a reload; notifications are queued at once. SnmpModel shares one mutex between its views,
 * plant numbers and queue. The builder functions take no lock: they work on the copies that
 * plants() returns, decode each record once, and derive row and entity numbers from positions in
 * the view.
 */
#include "hostapp/export/snmp/snmp_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "records/alarm_catalogue.h"
#include "records/blob_fields.h"

namespace hostapp::snmp {

// ---- The model ----

std::uint32_t SnmpModel::addPlant(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers come from numbers_, which is never erased from, so a plant that is removed and added
    // again gets its old number back and a new name can't take a used one. The first name gets 1.
    auto it = numbers_.find(name);
    if (it == numbers_.end()) it = numbers_.emplace(name, static_cast<std::uint32_t>(numbers_.size() + 1)).first;
    Plant& p = plants_[it->second];
    p.index = it->second;
    p.name = name;
    // An empty view stands in until the first hand-over, because build_plant_objects dereferences
    // the view without a check. A plant added twice keeps the view it has.
    if (!p.view) p.view = std::make_shared<PlantView>();
    ++generation_;
    return it->second;
}

void SnmpModel::removePlant(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = numbers_.find(name);
    // Only the plant's entry goes; its name keeps its number in numbers_.
    if (it != numbers_.end()) plants_.erase(it->second);
    ++generation_;
}

void SnmpModel::setView(const std::string& name, std::shared_ptr<const PlantView> view) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = numbers_.find(name);
    // A view for a name that was never added, or whose plant has been removed, is discarded, so a
    // late hand-over can't bring a removed plant back. The generation then stays as it was.
    if (it == numbers_.end()) return;
    const auto p = plants_.find(it->second);
    if (p == plants_.end()) return;
    p->second.view = std::move(view);
    ++generation_;
}

void SnmpModel::notify(Notification n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // queueMax_ is at least 1, so a full queue has a front to remove. Queuing leaves generation_
    // alone, since notifications are no part of the served objects.
    if (queue_.size() >= queueMax_) {
        queue_.pop_front();
        ++dropped_;
    }
    queue_.push_back(std::move(n));
}

std::vector<Notification> SnmpModel::takeQueued(std::size_t max) {
    std::vector<Notification> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // The notice of losses comes first because whatever was dropped was older than everything
    // still queued. It counts towards max: with max 10 and 3 dropped, the result is the notice and
    // up to 9 others. Resetting the counter makes each loss reported once.
    if (dropped_) {
        Notification d;
        d.kind = kDropped;
        d.dropped = dropped_;
        out.push_back(std::move(d));
        dropped_ = 0;
    }
    while (!queue_.empty() && out.size() < max) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return out;
}

std::size_t SnmpModel::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::vector<SnmpModel::Plant> SnmpModel::plants() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Plant> out;
    out.reserve(plants_.size());
    // Copying a Plant copies the pointer to its view, not the view. The caller's copy keeps that
    // view alive after the lock is released, even when the plant's thread swaps in a newer one.
    for (const auto& [index, p] : plants_) out.push_back(p);
    return out;
}

std::uint64_t SnmpModel::generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

// ---- A plant's events ----

namespace {

// A plant's line counts as lost on these errors, and as restored at the next
// complete round (as the notification program is told).
bool line_failure(const std::string& what) { return what == "timeout" || what == "stalled" || what == "port"; }

bool same_alarm(const AlarmRow& r, const AlarmOf& a) {
    // The text is part of the identity, so the same key with another text is another alarm.
    // Severity, name and raise time are left out, so a clear still finds its row after a reload
    // has changed the severity.
    return r.deviceType == a.deviceType && r.device == a.device && r.kind == a.kind && r.key == a.key &&
           r.alarmId == a.alarmId && r.text == a.text;
}

}  // namespace

int zemp_severity(const std::string& word) {
    const auto s = records::severity_named(word);
    return 2 + static_cast<int>(s ? *s : records::kUnlistedSeverity);
}

// The index is asked for with plant_, as the parameter has been moved from by then. This relies on
// plant_ being declared before index_ in the class.
SnmpSink::SnmpSink(SnmpModel& model, std::string plant, AlarmTracker& tracker, WallClock clock,
                   const HealthBoard* health)
    : model_(model),
      plant_(std::move(plant)),
      index_(model.addPlant(plant_)),
      tracker_(tracker),
      clock_(std::move(clock)),
      health_(health) {}

AlarmRow SnmpSink::row_of(const AlarmOf& a, const char* severity, std::int64_t raisedMs) {
    AlarmRow r;
    // Every call uses up an index, including one for a clear that found no row, so an index isn't
    // given twice during the sink's life.
    r.index = nextAlarm_++;
    r.deviceType = a.deviceType;
    r.device = a.device;
    r.kind = a.kind;
    r.alarmId = a.alarmId;
    r.key = a.key;
    r.name = a.name;
    r.text = a.text;
    const records::AlarmEntry* entry = records::find_alarm(a.deviceType, a.key);
    // An alarm the catalogue doesn't list shows its own name in the English column too.
    r.nameEn = entry ? entry->nameEn : a.name;
    // A severity word that came with the event wins. Without one, the health board's severity
    // applies, and without a board the catalogue's default. Adding 2 moves the catalogue's
    // numbering to ZempSeverity's.
    r.severity = severity ? zemp_severity(severity)
                          : 2 + static_cast<int>(health_ ? health_->severity(a.deviceType, a.key)
                                                         : records::default_severity(a.deviceType, a.key));
    r.raisedMs = raisedMs;
    return r;
}

void SnmpSink::publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) {
    // A known device is overwritten where it stands, because its position in this list becomes its
    // index in the device table. The change stays private to the sink until the next hand-over.
    for (DeviceRecord& d : view_.devices)
        if (d.type == device.DeviceType() && d.dataId == device.DataId()) {
            d.blobId = dataId;
            d.blob.assign(bytes, bytes + length);
            return;
        }
    view_.devices.push_back(DeviceRecord{device.DeviceType(), device.DataId(), dataId, {bytes, bytes + length}});
    // Alarms a tracker knew active from the last run are raised no more: they
    // join the table when their device first publishes.
    for (const AlarmTracker::Active& a : tracker_.active(device.DeviceType(), device.DataId())) {
        // The row can exist already: reconfigured() empties the device list but keeps the alarms,
        // so the first publish after a reload meets them again. Adding them twice would leave a
        // row behind when the clear removes just one.
        const bool known =
            std::any_of(view_.alarms.begin(), view_.alarms.end(), [&](const AlarmRow& r) { return same_alarm(r, a); });
        if (!known) view_.alarms.push_back(row_of(a, nullptr, a.raisedMs));
    }
}

void SnmpSink::alarmChange(const AlarmChange& c) {
    Notification n;
    n.plantIndex = index_;
    n.plant = plant_;
    if (c.raised) {
        n.kind = kAlarmRaised;
        n.alarm = row_of(c, c.severity, c.raisedMs);
        // The table row and the notification share one index, so a manager can match the two. The
        // notification is queued at once, while the row is served only after the next hand-over.
        view_.alarms.push_back(n.alarm);
    } else {
        n.kind = kAlarmCleared;
        const auto it =
            std::find_if(view_.alarms.begin(), view_.alarms.end(), [&](const AlarmRow& r) { return same_alarm(r, c); });
        if (it != view_.alarms.end()) {
            n.alarm = *it;  // the raise's row: the clear matches it
            view_.alarms.erase(it);
        } else {
            n.alarm = row_of(c, c.severity, c.raisedMs);
        }
    }
    model_.notify(std::move(n));
}

void SnmpSink::line_event(NotificationKind kind) {
    Notification n;
    n.kind = kind;
    n.plantIndex = index_;
    n.plant = plant_;
    model_.notify(std::move(n));
}

void SnmpSink::round(const RoundReport& r) {
    // Only a complete round ends a loss; any other result leaves lost_ set. The view is handed
    // over in either case, so records and alarms from a partial round are served too.
    if (r.result == "complete" && lost_) {
        lost_ = false;
        line_event(kLineRestored);
    }
    hand_over();
}

void SnmpSink::error(const ErrorReport& r) {
    // While the line is lost, further failures are ignored, so ten timeouts in a row queue one
    // kLineLost. Errors of other kinds never mark the line as lost.
    if (!line_failure(r.what) || lost_) return;
    lost_ = true;
    line_event(kLineLost);
    hand_over();
}

// The devices are made again and publish anew; the tracker keeps its alarms
// across a reload, and so does the alarm table, so that their clears match.
void SnmpSink::reconfigured() {
    // Device indices follow the order of publishing, so after a reload they are given afresh and
    // may differ from before.
    view_.devices.clear();
    // A reload may have brought the site other severities: the active alarms'
    // rows tell the ones in use now.
    if (health_)
        for (AlarmRow& r : view_.alarms) r.severity = 2 + static_cast<int>(health_->severity(r.deviceType, r.key));
    hand_over();
}

// The whole view is copied because the sink goes on changing view_, while the agent's thread reads
// the handed-over copy without a lock.
void SnmpSink::hand_over() { model_.setView(plant_, std::make_shared<const PlantView>(view_)); }

// ---- The objects ----

std::string date_and_time(std::int64_t ms) {
    if (ms <= 0) return std::string(8, '\0');
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const int year = tm.tm_year + 1900;
    // The year takes two octets, high one first: 2024 is 0x07E8, sent as 7 and 232. tm_mon counts
    // from 0, hence the + 1. The eighth octet is tenths of a second, so 234 ms gives 2. The last
    // three state an offset of +0:00 from UTC.
    const char b[11] = {static_cast<char>(year >> 8),
                        static_cast<char>(year & 0xff),
                        static_cast<char>(tm.tm_mon + 1),
                        static_cast<char>(tm.tm_mday),
                        static_cast<char>(tm.tm_hour),
                        static_cast<char>(tm.tm_min),
                        static_cast<char>(tm.tm_sec),
                        static_cast<char>((ms % 1000) / 100),
                        '+',
                        0,
                        0};
    // The length is passed because the octets can include zeros, where a plain C string would end.
    return std::string(b, sizeof b);
}

namespace {

Var integer(std::int64_t n, Var::Type type = Var::Integer) {
    Var v;
    v.type = type;
    v.number = n;
    return v;
}
Var octets(std::string s) {
    Var v;
    v.type = Var::Octets;
    v.octets = std::move(s);
    return v;
}
Var object_id(Oid o) {
    Var v;
    v.type = Var::ObjectId;
    v.oid = std::move(o);
    return v;
}
// SNMP's TruthValue has true as 1 and false as 2, not 0.
Var truth(bool b) { return integer(b ? 1 : 2); }

// One measured value of a record: an F32 field the table shows.
struct Measured {
    std::uint32_t record = 0;  // 0 the device's own, else the unit's number
    std::string label, field, units;
    std::uint32_t element = 1;
    int decimals = 0;
    double value = 0;
    bool present = true;
    bool list = false;  // one of a field's several values
    std::int64_t scaled() const {
        // The value becomes a whole number of its last shown decimal: 53.27 with one decimal gives
        // 532.7, rounded to 533. The limits are applied while it is still a double, since casting
        // an out-of-range double to an integer is undefined; they also keep it within SNMP's
        // 32-bit Integer.
        const double s = std::round(value * std::pow(10.0, decimals));
        return static_cast<std::int64_t>(std::max(-2147483648.0, std::min(2147483647.0, s)));
    }
};

const blobs::Value* find_value(const std::vector<blobs::Value>& values, const char* name) {
    for (const blobs::Value& v : values)
        if (std::strcmp(v.def->name, name) == 0) return &v;
    return nullptr;
}

void add_measured(std::uint32_t record, const std::vector<blobs::Value>& values, std::vector<Measured>& out) {
    for (const blobs::Value& v : values) {
        // Only labelled F32 fields become rows; other fields still matter as counts, looked up
        // through sizedBy below.
        if (v.def->type != records::Type::F32 || !v.def->label) continue;
        std::size_t n = v.numbers.size();
        // A field sized by another shows only as many elements as that one says, and never more
        // than were decoded: 8 numbers with a count of 3 give 3 rows. If the count can't be found,
        // all the decoded numbers are shown.
        if (v.def->sizedBy) {
            const blobs::Value* c = find_value(values, v.def->sizedBy);
            if (c && !c->numbers.empty()) n = std::min(n, static_cast<std::size_t>(c->numbers[0]));
        }
        for (std::size_t i = 0; i < n; ++i) {
            Measured m;
            m.record = record;
            m.label = v.def->label;
            m.field = v.def->name;
            m.units = v.def->unit;
            m.element = static_cast<std::uint32_t>(i + 1);
            m.decimals = v.def->decimals;
            m.list = v.def->count > 1;
            // NaN marks a value that is absent. Its row stays, with value 0 and present false, so
            // the rows after it keep their index.
            m.present = !std::isnan(v.numbers[i]);
            m.value = m.present ? v.numbers[i] : 0;
            out.push_back(std::move(m));
        }
    }
}

struct DeviceValues {
    // Points into the view the values were read from, so that view must outlive this struct.
    const DeviceRecord* record = nullptr;
    std::string unitLabel;  // "channel", "module"
    std::size_t units = 0;
    std::vector<Measured> values;
};

DeviceValues values_of(const DeviceRecord& d) {
    DeviceValues out;
    out.record = &d;
    blobs::Decoded decoded;
    std::string why;
    // A record that won't decode gives no values and no units, yet keeps its pointer, so the
    // device still gets its row and its entity.
    if (!blobs::decode(d.blobId, d.blob.data(), d.blob.size(), decoded, why)) return out;
    out.unitLabel = decoded.record->unitLabel;
    out.units = decoded.units.size();
    // The device's own values go first as record 0, then the units' from 1. Value indices follow
    // this order.
    add_measured(0, decoded.header, out.values);
    for (std::size_t k = 0; k < decoded.units.size(); ++k)
        add_measured(static_cast<std::uint32_t>(k + 1), decoded.units[k], out.values);
    return out;
}

const DeviceHealth* device_health(const PlantHealth* h, const DeviceRecord& d) {
    if (!h) return nullptr;
    for (const DeviceHealth& dh : h->devices)
        if (dh.type == d.type && dh.device == d.dataId) return &dh;
    return nullptr;
}

bool fresh(const PlantHealth* h, const DeviceRecord& d) {
    const DeviceHealth* dh = device_health(h, d);
    // A device counts as fresh only if its health is known and fresh and the plant's line is not
    // down.
    return dh && dh->fresh && !h->lineDown();
}

int line_state_number(const PlantHealth* h) {
    // With no health known, the plant is shown as starting.
    if (!h) return 1;
    switch (h->line) {
        case LineState::Starting: return 1;
        case LineState::Answering: return 2;
        case LineState::Failing: return 3;
        case LineState::Stale: return 4;
    }
    return 1;
}

void put(Objects& out, Oid prefix, std::initializer_list<std::uint32_t> tail, Var v) {
    // The prefix is taken by value so that it can be extended here. Objects is ordered by OID,
    // number by number, which is the order SNMP's GetNext walks in.
    prefix.insert(prefix.end(), tail);
    out.emplace(std::move(prefix), std::move(v));
}

void plant_row(Objects& out, const SnmpModel::Plant& p, const PlantHealth* h) {
    const Oid e = zemp_oid({kObjects, kPlantTable, 1});
    const std::uint32_t i = p.index;
    put(out, e, {kPlantName, i}, octets(p.name));
    put(out, e, {kPlantLineState, i}, integer(line_state_number(h)));
    put(out, e, {kPlantLastComplete, i}, octets(date_and_time(h ? h->lastCompleteMs : 0)));
    // The four count columns are filled by stepping through kSeverities, so its order must match
    // that of the columns from kPlantCritical on. Without health the counts are 0.
    std::uint32_t column = kPlantCritical;
    for (records::Severity s : records::kSeverities) {
        unsigned n = 0;
        if (h) n = h->alarmsOf(s);
        put(out, e, {column++, i}, integer(n, Var::Gauge));
    }
}

void device_rows(Objects& out, std::uint32_t plant, const std::vector<DeviceValues>& devices, const PlantHealth* h) {
    const Oid e = zemp_oid({kObjects, kDeviceTable, 1});
    const Oid ve = zemp_oid({kObjects, kValueTable, 1});
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const DeviceRecord& d = *devices[k].record;
        // Both indices are positions plus 1. The scaled value in column 6 for plant 2, device 1,
        // value 3 thus sits at the value table's entry followed by 6.2.1.3.
        const std::uint32_t i = static_cast<std::uint32_t>(k + 1);
        const DeviceHealth* dh = device_health(h, d);
        put(out, e, {kDeviceType, plant, i}, octets(d.type));
        put(out, e, {kDeviceDataId, plant, i}, integer(d.dataId, Var::Unsigned));
        put(out, e, {kDeviceFresh, plant, i}, truth(fresh(h, d)));
        put(out, e, {kDeviceUpdated, plant, i}, octets(date_and_time(dh ? dh->updatedMs : 0)));
        for (std::size_t n = 0; n < devices[k].values.size(); ++n) {
            const Measured& m = devices[k].values[n];
            const std::uint32_t j = static_cast<std::uint32_t>(n + 1);
            put(out, ve, {kValueRecord, plant, i, j}, integer(m.record, Var::Unsigned));
            put(out, ve, {kValueLabel, plant, i, j}, octets(m.label));
            put(out, ve, {kValueElement, plant, i, j}, integer(m.element, Var::Unsigned));
            put(out, ve, {kValueField, plant, i, j}, octets(m.field));
            put(out, ve, {kValueScaled, plant, i, j}, integer(m.scaled()));
            // The scale is the power of ten to multiply by: 533 with scale -1 reads as 53.3.
            put(out, ve, {kValueScale, plant, i, j}, integer(-m.decimals));
            put(out, ve, {kValueUnits, plant, i, j}, octets(m.units));
            put(out, ve, {kValuePresent, plant, i, j}, truth(m.present));
        }
    }
}

void alarm_columns(std::vector<std::pair<Oid, Var>>& out, std::uint32_t plant, const AlarmRow& a) {
    // The alarm's own index ends each OID, and notifications carry the same OIDs as the table, so
    // a manager can tie a clear to its raise. The result is a vector, not a map, so bindings keep
    // the order they are added in.
    const auto at = [&](std::uint32_t column) { return zemp_oid({kObjects, kAlarmTable, 1, column, plant, a.index}); };
    out.emplace_back(at(kAlarmDeviceType), octets(a.deviceType));
    out.emplace_back(at(kAlarmDeviceId), integer(a.device, Var::Unsigned));
    out.emplace_back(at(kAlarmId), octets(a.alarmId));
    out.emplace_back(at(kAlarmKey), octets(a.key));
    out.emplace_back(at(kAlarmSeverity), integer(a.severity));
    out.emplace_back(at(kAlarmName), octets(a.name));
    out.emplace_back(at(kAlarmText), octets(a.text));
    out.emplace_back(at(kAlarmNameEn), octets(a.nameEn));
    out.emplace_back(at(kAlarmRaisedAt), octets(date_and_time(a.raisedMs)));
}

// entPhysicalClass and EntitySensorDataType, as ENTITY-MIB and ENTITY-SENSOR-MIB number them.
enum PhysicalClass { kChassis = 3, kPowerSupply = 6, kSensor = 8, kModule = 9 };
enum SensorType { kOther = 1, kVoltsAC = 3, kVoltsDC = 4, kAmperes = 5, kHertz = 7, kCelsius = 8 };
// Scale 9 is "units" in ENTITY-SENSOR-MIB, a factor of one; the decimals are told by the precision
// column instead.
constexpr int kScaleUnits = 9;

int sensor_type(const std::string& deviceType, const std::string& units) {
    // The unit alone can't tell AC volts from DC volts, so the device type decides.
    if (units == "V") return deviceType == "zemp-ac" ? kVoltsAC : kVoltsDC;
    if (units == "A") return kAmperes;
    if (units == "Hz") return kHertz;
    if (units == "°C" || units == "C") return kCelsius;
    return kOther;
}

// Each plant numbers its entities in a range of its own, so that a plant's
// entities keep their numbers whatever another plant does.
class Entities {
public:
    // Plant 1 starts from 0 and its first entity is 1; plant 2 starts from 10000 and its first is
    // 10001.
    Entities(Objects& out, std::uint32_t plant) : out_(out), count_((plant - 1) * kEntitiesPerPlant) {}

    // A new entity; its number (0: the plant's range is full).
    std::uint32_t add(const std::string& name, int cls, std::uint32_t parent, int position) {
        // The range is full at 9999 entities: plant 1 ends at 9999 and 10000 stays unused. The
        // counter then stands still, so every later add returns 0 as well and can't run into the
        // next plant's numbers.
        if (count_ % kEntitiesPerPlant == kEntitiesPerPlant - 1) return 0;
        const std::uint32_t i = ++count_;
        const auto at = [&](std::uint32_t column, Var v) { put(out_, kEntPhysicalEntry, {column, i}, std::move(v)); };
        at(2, octets(name));                     // entPhysicalDescr
        at(3, object_id({0, 0}));                // entPhysicalVendorType: none
        at(4, integer(parent));                  // entPhysicalContainedIn
        at(5, integer(cls));                     // entPhysicalClass
        // Position -1 says that an entity without a parent has no relative position.
        at(6, integer(parent ? position : -1));  // entPhysicalParentRelPos
        at(7, octets(name));                     // entPhysicalName
        for (std::uint32_t c = 8; c <= 15; ++c)
            at(c, octets(std::string()));  // revisions, serial, maker, model, alias, asset
        at(16, truth(false));              // entPhysicalIsFRU
        return i;
    }

    void sensor(std::uint32_t parent, int position, const std::string& name, const std::string& deviceType,
                const Measured& m, bool fresh) {
        const std::uint32_t i = add(name, kSensor, parent, position);
        // Both standard tables share the entity's number, so without an entity there is no sensor
        // row either.
        if (!i) return;
        const auto at = [&](std::uint32_t column, Var v) { put(out_, kEntPhySensorEntry, {column, i}, std::move(v)); };
        at(1, integer(sensor_type(deviceType, m.units)));  // entPhySensorType
        at(2, integer(kScaleUnits));                       // entPhySensorScale
        at(3, integer(m.decimals));                        // entPhySensorPrecision
        // ENTITY-SENSOR-MIB limits a sensor's value to a thousand million either way, which is
        // tighter than the 32-bit limits in scaled().
        at(4, integer(std::max<std::int64_t>(-1000000000, std::min<std::int64_t>(1000000000, m.scaled()))));
        // An absent value is nonoperational even on a fresh device; a present one from a device
        // that isn't fresh is unavailable.
        at(5, integer(!m.present ? 3 : fresh ? 1 : 2));  // ok(1), unavailable(2), nonoperational(3)
        at(6, octets(m.units));                          // entPhySensorUnitsDisplay
    }

private:
    Objects& out_;
    std::uint32_t count_ = 0;
};

std::string sensor_name(const std::string& device, const DeviceValues& d, const Measured& m) {
    // For device "Hall zemp-rc 3", unit label "module", record 2 and label "Current", the name is
    // "Hall zemp-rc 3 module 2 Current". An element number follows only for fields that can hold
    // several values, even when just one is shown.
    std::string s = device;
    if (m.record) s += " " + d.unitLabel + " " + std::to_string(m.record);
    s += " " + m.label;
    if (m.list) s += " " + std::to_string(m.element);
    return s;
}

// Every entity's name starts with its plant's, when the plant has one.
void device_entities(Entities& e, const std::string& plant, std::uint32_t plantEntity, int position,
                     const DeviceValues& d, bool fresh) {
    const DeviceRecord& r = *d.record;
    const std::string name = (plant.empty() ? "" : plant + " ") + r.type + " " + std::to_string(r.dataId);
    const std::uint32_t device = e.add(name, r.type == "zemp-rc" ? kPowerSupply : kModule, plantEntity, position);
    // All units are added before any sensor, so that each sensor's parent already has its number.
    // units[k] belongs to record k + 1.
    std::vector<std::uint32_t> units;
    for (std::size_t k = 0; k < d.units; ++k)
        units.push_back(e.add(name + " " + d.unitLabel + " " + std::to_string(k + 1),
                              r.type == "zemp-rc" ? kPowerSupply : kModule, device, static_cast<int>(k + 1)));
    std::map<std::uint32_t, int> positions;  // the next sensor's place within its parent
    for (const Measured& m : d.values) {
        const std::uint32_t parent = m.record ? units.at(m.record - 1) : device;
        // Units take the first positions within the device, and its own sensors follow: with 4
        // units they start at 5. Sensors within a unit start at 1.
        const int pos = m.record ? ++positions[parent] : static_cast<int>(d.units) + ++positions[parent];
        e.sensor(parent, pos, sensor_name(name, d, m), r.type, m, fresh);
    }
}

}  // namespace

Objects build_plant_objects(const SnmpModel::Plant& p, const PlantHealth* h) {
    Objects out;
    plant_row(out, p, h);
    std::vector<DeviceValues> devices;
    // The DeviceValues point into p.view, which p keeps alive for the whole call.
    for (const DeviceRecord& d : p.view->devices) devices.push_back(values_of(d));
    device_rows(out, p.index, devices, h);
    std::vector<std::pair<Oid, Var>> alarms;
    for (const AlarmRow& a : p.view->alarms) alarm_columns(alarms, p.index, a);
    out.insert(alarms.begin(), alarms.end());
    // Plants beyond the limit keep their ZEMP-MIB rows and lose only the entities. Plant 214747
    // ends at 2147469999, which still fits a positive 32-bit Integer.
    if (p.index > kMaxEntityPlants) return out;
    Entities entities(out, p.index);
    const std::uint32_t plantEntity = entities.add(p.name.empty() ? "plant" : p.name, kChassis, 0, 1);
    for (std::size_t k = 0; k < devices.size(); ++k)
        device_entities(entities, p.name, plantEntity, static_cast<int>(k + 1), devices[k],
                        fresh(h, *devices[k].record));
    return out;
}

Objects build_objects(const std::vector<SnmpModel::Plant>& plants, const std::map<std::string, PlantHealth>& health) {
    Objects out;
    for (const SnmpModel::Plant& p : plants) {
        // A plant missing from the health map is built with null and shows as starting. Each
        // plant's number is part of its OIDs or sets its entity range, so the merged maps don't
        // collide.
        const auto hit = health.find(p.name);
        Objects one = build_plant_objects(p, hit == health.end() ? nullptr : &hit->second);
        out.insert(std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
    }
    return out;
}

std::string health_signature(const PlantHealth* h) {
    // The empty text can't be mistaken for known health, whose text has at least one separator.
    if (!h) return std::string();
    // The times are included because the tables show them, so a new complete round changes the
    // text even when no state or count does.
    std::string s = std::to_string(static_cast<int>(h->line)) + "|" + std::to_string(h->lastCompleteMs);
    for (unsigned n : h->alarms) s += "|" + std::to_string(n);
    for (const DeviceHealth& d : h->devices)
        s += "|" + d.type + " " + std::to_string(d.device) + " " + std::to_string(d.updatedMs) + (d.fresh ? "+" : "-");
    return s;
}

Oid notification_oid(const Notification& n) { return zemp_oid({kNotifications, n.kind}); }

std::vector<std::pair<Oid, Var>> notification_objects(const Notification& n) {
    std::vector<std::pair<Oid, Var>> out;
    if (n.kind == kDropped) {
        // The dropped count is a scalar, not a table column, so its OID ends in instance 0.
        out.emplace_back(zemp_oid({kObjects, kNotifyObjects, kNotifyDropped, 0}), integer(n.dropped, Var::Unsigned));
        return out;
    }
    out.emplace_back(zemp_oid({kObjects, kPlantTable, 1, kPlantName, n.plantIndex}), octets(n.plant));
    if (n.kind == kLineLost || n.kind == kLineRestored) {
        // The state comes from the event, with the numbers line_state_number uses for failing (3)
        // and answering (2), so it doesn't depend on what the health says when the notification is
        // sent.
        out.emplace_back(zemp_oid({kObjects, kPlantTable, 1, kPlantLineState, n.plantIndex}),
                         integer(n.kind == kLineLost ? 3 : 2));
        return out;
    }
    alarm_columns(out, n.plantIndex, n.alarm);
    return out;
}

}  // namespace hostapp::snmp
