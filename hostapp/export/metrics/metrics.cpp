/*
 * Holds the latest record, the alarms and the counters of each plant in memory and writes them out
 * as Prometheus text when asked. MetricsSink feeds a plant from the polling side, and the table of
 * field metrics decides which decoded fields become samples. A render copies records and counters
 * at its start, sorts the family names into runs by source, and hands out text parts one call at a
 * time. The registry's mutex guards the plant, family and collector containers, each plant has a
 * mutex for its own state, and these two kinds are not held together here. A third mutex lets one
 * render step run at a time and is taken before either of the others.
 */
#include "hostapp/export/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "framework/frame_drop.h"
#include "records/blob_fields.h"
#include "kit/json_line.h"

namespace hostapp {

namespace {

// How a record field becomes a metric. A field of several elements gets the
// `each` label, counting from 1, for each element; a field whose record says how
// many entries came (its count field) shows only those.
struct FieldMetric {
    const char* deviceType;  // whose blob: "zemp-ac", "zemp-dc", "zemp-rc"
    bool unit;               // a field of the unit records (channel, module)
    const char* field;       // the record's field name
    const char* metric;
    const char* help;
    const char* phase;  // the "phase" label's value, or nullptr
    const char* each;   // label of the elements, or nullptr for a single value
};

// Rows may share a metric and differ by phase, as current_a, current_b and current_c do. Such rows
// must name the same device type, because source_of takes the type from the first row that
// matches, and the same help, because the constructor keeps the text of the last one.
constexpr FieldMetric kFieldMetrics[] = {
    {"zemp-ac", false, "current_a", "zemp_ac_current_amperes", "AC input current of a phase.", "a", nullptr},
    {"zemp-ac", false, "current_b", "zemp_ac_current_amperes", "AC input current of a phase.", "b", nullptr},
    {"zemp-ac", false, "current_c", "zemp_ac_current_amperes", "AC input current of a phase.", "c", nullptr},
    {"zemp-ac", false, "airlock_state", "zemp_ac_breaker_state", "AC breaker state as the unit reports it.", nullptr,
     "index"},
    {"zemp-ac", false, "switch_user_state", "zemp_ac_user_switch_state", "AC user-defined switch state.", nullptr,
     "index"},
    {"zemp-ac", false, "current_a_alert", "zemp_ac_current_alarm_state",
     "AC current alarm state of a phase (1 low, 2 high, 3 missing).", "a", nullptr},
    {"zemp-ac", false, "current_b_alert", "zemp_ac_current_alarm_state",
     "AC current alarm state of a phase (1 low, 2 high, 3 missing).", "b", nullptr},
    {"zemp-ac", false, "current_c_alert", "zemp_ac_current_alarm_state",
     "AC current alarm state of a phase (1 low, 2 high, 3 missing).", "c", nullptr},
    {"zemp-ac", true, "voltage_a", "zemp_ac_voltage_volts", "AC input voltage of a channel's phase.", "a", nullptr},
    {"zemp-ac", true, "voltage_b", "zemp_ac_voltage_volts", "AC input voltage of a channel's phase.", "b", nullptr},
    {"zemp-ac", true, "voltage_c", "zemp_ac_voltage_volts", "AC input voltage of a channel's phase.", "c", nullptr},
    {"zemp-ac", true, "frequency", "zemp_ac_frequency_hertz", "AC input frequency of a channel.", nullptr, nullptr},
    {"zemp-ac", true, "analog_user_value", "zemp_ac_user_value", "AC user-defined analog value of a channel.", nullptr,
     nullptr},
    {"zemp-ac", true, "voltage_a_state", "zemp_ac_voltage_alarm_state",
     "AC voltage alarm state of a channel's phase (1 low, 2 high, 3 missing).", "a", nullptr},
    {"zemp-ac", true, "voltage_b_state", "zemp_ac_voltage_alarm_state",
     "AC voltage alarm state of a channel's phase (1 low, 2 high, 3 missing).", "b", nullptr},
    {"zemp-ac", true, "voltage_c_state", "zemp_ac_voltage_alarm_state",
     "AC voltage alarm state of a channel's phase (1 low, 2 high, 3 missing).", "c", nullptr},
    {"zemp-ac", true, "frequency_state", "zemp_ac_frequency_alarm_state",
     "AC frequency alarm state of a channel (1 low, 2 high).", nullptr, nullptr},
    {"zemp-ac", true, "alarm_user_state", "zemp_ac_user_alarm_state", "AC user-defined alarm state of a channel.",
     nullptr, "index"},

    {"zemp-dc", false, "dc_voltage", "zemp_dc_voltage_volts", "DC output voltage.", nullptr, nullptr},
    {"zemp-dc", false, "dc_current", "zemp_dc_current_amperes", "DC output current.", nullptr, nullptr},
    {"zemp-dc", false, "user_p", "zemp_dc_user_value", "DC user-defined analog value.", nullptr, "index"},
    {"zemp-dc", false, "dc_state", "zemp_dc_voltage_alarm_state", "DC voltage alarm state (1 low, 2 high).", nullptr,
     nullptr},
    {"zemp-dc", false, "alert_m", "zemp_dc_fuse_alarm_state", "DC battery fuse state (3 blown).", nullptr, "fuse"},
    {"zemp-dc", false, "alert_p", "zemp_dc_user_alarm_state", "DC user-defined alarm state.", nullptr, "index"},

    {"zemp-rc", false, "ac_param", "zemp_rc_ac_parameter", "AC parameter as the unit reports it.", nullptr, "index"},
    {"zemp-rc", false, "dc_param", "zemp_rc_dc_parameter", "DC parameter as the unit reports it.", nullptr, "index"},
    {"zemp-rc", false, "output_voltage", "zemp_rc_output_voltage_volts", "Rectifier output voltage.", nullptr, nullptr},
    {"zemp-rc", true, "output_current", "zemp_rc_module_current_amperes", "Output current of a rectifier module.",
     nullptr, nullptr},
    {"zemp-rc", true, "user_analog", "zemp_rc_module_user_value", "User-defined analog value of a rectifier module.",
     nullptr, nullptr},
    {"zemp-rc", true, "switch_state", "zemp_rc_module_switch_state", "Switch state of a rectifier module.", nullptr,
     "index"},
    {"zemp-rc", true, "user_status", "zemp_rc_module_user_status", "User-defined status of a rectifier module.",
     nullptr, nullptr},
    {"zemp-rc", true, "fault_state", "zemp_rc_module_fault_state", "Fault state of a rectifier module (1 fault).",
     nullptr, nullptr},
    {"zemp-rc", true, "user_alarm", "zemp_rc_module_user_alarm_state",
     "User-defined alarm state of a rectifier module.", nullptr, "index"},
};

struct Described {
    const char* family;
    MetricType type;
    const char* help;
};

// The names of the alarm family and of the plant counters are repeated in the constants that
// source_of compares with. A name changed in one place alone would be taken for a collector's
// family and lose its lines.
constexpr Described kOwnFamilies[] = {
    {"zemp_alarm_active", MetricType::Gauge, "1 while the alarm is active, 0 while it is not."},
    {"zemp_alarms_active", MetricType::Gauge, "Active alarms of the plant, by severity."},
    {"zemp_plant_up", MetricType::Gauge,
     "1 while the plant's line answers (its rounds complete), 0 while it does not."},
    {"zemp_build_info", MetricType::Gauge, "Always 1: the version of zemp-host serving these metrics."},
    {"zemp_rounds_total", MetricType::Counter, "Polling rounds by how they ended."},
    {"zemp_requests_total", MetricType::Counter, "Requests written to the line."},
    {"zemp_frames_dropped_total", MetricType::Counter, "Received frames dropped, by reason."},
    {"zemp_last_complete_round_timestamp_seconds", MetricType::Gauge,
     "When the last complete round ended, seconds since the epoch."},
};

// Each of these results gets a line for every plant, at 0 until a round ends that way, so a series
// exists before its first event. A result counted by round() but not listed here is not written.
constexpr const char* kResults[] = {"complete", "aborted", "timeout", "stalled"};

// The pointer leads into `values`, so it holds only as long as that vector is left unchanged. The
// result is nullptr when the record has no field of that name.
const blobs::Value* find_value(const std::vector<blobs::Value>& values, const char* name) {
    for (const blobs::Value& v : values)
        if (std::strcmp(v.def->name, name) == 0) return &v;
    return nullptr;
}

// Each sample of a record's header (`unit` false) or of one of its units, as
// emit(metric, its element counting from 0, value).
template <typename Emit>
void each_sample(const char* deviceType, bool unit, const std::vector<blobs::Value>& values, Emit&& emit) {
    // Samples come out in table order, not in the order of the record's fields. A field that the
    // decoded record lacks, or that holds no numbers, is skipped without an error.
    for (const FieldMetric& m : kFieldMetrics) {
        if (std::strcmp(m.deviceType, deviceType) != 0 || m.unit != unit) continue;
        const blobs::Value* v = find_value(values, m.field);
        if (!v || v->numbers.empty()) continue;
        std::size_t n = v->numbers.size();
        // A count field limits the elements but cannot extend them: 6 decoded elements with a
        // count of 4 emit indexes 0 to 3, and a count of 9 still emits 6. If the count field is
        // absent or empty, all decoded elements are emitted.
        if (v->def->sizedBy) {
            const blobs::Value* c = find_value(values, v->def->sizedBy);
            if (c && !c->numbers.empty()) n = std::min(n, static_cast<std::size_t>(c->numbers[0]));
        }
        for (std::size_t i = 0; i < n; ++i) emit(m, i, v->numbers[i]);
    }
}

void add_samples(const char* deviceType, bool unit, const std::vector<blobs::Value>& values, const MetricLabels& labels,
                 std::vector<MetricSample>& out) {
    each_sample(deviceType, unit, values, [&](const FieldMetric& m, std::size_t i, double value) {
        // The caller's labels come first, then the phase, then the element number. Element index 0
        // becomes label value "1".
        MetricSample s{m.metric, labels, value};
        if (m.phase) s.labels.emplace_back("phase", m.phase);
        if (m.each) s.labels.emplace_back(m.each, std::to_string(i + 1));
        out.push_back(std::move(s));
    });
}

// A dropped frame's reason as its label says it: "bad checksum" is "bad_checksum".
std::string reason_label(std::string reason) {
    for (char& c : reason)
        if (c == ' ') c = '_';
    return reason;
}

// Gives the text of a sample value, trying the short forms first: whole numbers without a
// fraction, then single precision values, then a form that reads back as the same double.
std::string number_text(double v) {
    // These are the spellings the Prometheus text format uses, where printf would write nan and
    // inf. NaN also fails every comparison below, so it has to be caught here.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Whole values below 1e15 are written as plain digits, so 230.0 becomes "230" and a large
    // counter has no exponent. The limit also keeps the cast within long long and the text, at
    // most 16 characters with a sign, within the buffer.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        char whole[24];
        std::snprintf(whole, sizeof whole, "%lld", static_cast<long long>(v));
        return whole;
    }
    // The values are single precision: their shortest text.
    const float f = static_cast<float>(v);
    // A float widened to double carries extra digits: 0.1f is 0.10000000149011612 as a double. If
    // the value survives the trip through float, the float's text is enough to tell it from its
    // neighbours.
    if (static_cast<double>(f) == v) {
        std::string s = json_float(f);
        return s;
    }
    char buf[40];
    // 17 significant digits are enough to read any double back unchanged. Values such as a
    // timestamp with milliseconds end up here, since a float cannot hold them.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The text format delimits label values with quotes and lines with newlines, so these three
// characters must be escaped or a value could end its label or line early. A value of a, newline,
// b goes out on one line as a\nb.
void append_label_value(std::string& out, const std::string& text) {
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

}  // namespace

// The header and unit rows are separate name spaces: "current_b" of "zemp-ac" gives
// "zemp_ac_current_amperes" with `unit` false and an empty string with `unit` true.
std::string metric_of_field(const std::string& deviceType, bool unit, const std::string& field) {
    for (const FieldMetric& m : kFieldMetrics)
        if (deviceType == m.deviceType && unit == m.unit && field == m.field) return m.metric;
    return std::string();
}

std::string metric_label_value(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    append_label_value(out, text);
    return out;
}

// Turns one record into samples without touching a registry, so the labels carry neither site nor
// plant. A blob that does not decode gives an empty vector, and the reason is dropped.
std::vector<MetricSample> blob_samples(const std::string& deviceType, unsigned device, int dataId,
                                       const unsigned char* bytes, unsigned length) {
    std::vector<MetricSample> out;
    blobs::Decoded d;
    std::string why;
    if (!blobs::decode(dataId, bytes, length, d, why)) return out;
    const MetricLabels labels = {{"type", deviceType}, {"device", std::to_string(device)}};
    // The rows are chosen by the device type of the decoded record, while the "type" label keeps
    // what the caller passed.
    add_samples(d.record->deviceType, false, d.header, labels, out);
    for (std::size_t k = 0; k < d.units.size(); ++k) {
        // Each unit starts again from the device's labels, so that the number of one unit does not
        // pile up on the next. Units count from 1 under the label name the record gives.
        MetricLabels unitLabels = labels;
        unitLabels.emplace_back(d.record->unitLabel, std::to_string(k + 1));
        add_samples(d.record->deviceType, true, d.units[k], unitLabels, out);
    }
    return out;
}

MetricsRegistry::MetricsRegistry(std::string site, std::function<Clock::time_point()> now, WallClock wall)
    : site_(std::move(site)), now_(std::move(now)), wall_(std::move(wall)) {
    // Assignment by key folds the rows that share a metric into one family. All record metrics are
    // gauges.
    for (const FieldMetric& m : kFieldMetrics) families_[m.metric] = {MetricType::Gauge, m.help};
    for (const Described& d : kOwnFamilies) families_[d.family] = {d.type, d.help};
}

// The site comes first, and an empty plant name leaves the plant label out altogether. Collector
// samples use this to get the site alone.
MetricLabels MetricsRegistry::base(const std::string& plant) const {
    MetricLabels l = {{"site", site_}};
    if (!plant.empty()) l.emplace_back("plant", plant);
    return l;
}

// Finds a plant or creates it on first mention, so reports may arrive before addPlant. The shared
// pointer keeps the plant alive for a caller or a render that is still using it when removePlant
// drops it from the map. The registry's lock is released on return, before the caller takes the
// plant's own.
MetricsRegistry::PlantPtr MetricsRegistry::plant(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    PlantPtr& p = plants_[name];
    if (!p) p = std::make_shared<Plant>();
    return p;
}

// Also makes the plant known before its first round, so that healthy() without a health source
// reports it as having no complete round yet instead of passing it over.
void MetricsRegistry::addPlant(const std::string& plant, double intervalS) {
    const PlantPtr p = this->plant(plant);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->state.intervalS = intervalS;
}

void MetricsRegistry::deviceRecord(const std::string& plant, const std::string& type, unsigned device, int dataId,
                                   const unsigned char* bytes, unsigned length) {
    deviceRecord(*this->plant(plant), type, device, dataId, bytes, length);
}

void MetricsRegistry::alarm(const std::string& plant, const std::string& type, unsigned device, const AlarmReport& r) {
    alarm(*this->plant(plant), type, device, r);
}

void MetricsRegistry::round(const std::string& plant, const RoundReport& r, double intervalS) {
    round(*this->plant(plant), r, intervalS);
}

void MetricsRegistry::droppedFrame(const std::string& plant, const std::string& reason) {
    droppedFrame(*this->plant(plant), reason);
}

void MetricsRegistry::lineFailed(const std::string& plant, double intervalS) {
    lineFailed(*this->plant(plant), intervalS);
}

// Stores the raw bytes and leaves the decoding to a render, which keeps the polling side cheap and
// means a newer record simply replaces the older one. The alarms live in the same device entry and
// are left as they are.
void MetricsRegistry::deviceRecord(Plant& p, const std::string& type, unsigned device, int dataId,
                                   const unsigned char* bytes, unsigned length) {
    // The clock is read before the lock is taken, so the plant is locked just for the copy.
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(p.mutex);
    Device& d = p.state.devices[{type, device}];
    d.updated = now;
    d.dataId = dataId;
    d.bytes.assign(bytes, bytes + length);
}

// The caller must hold the plant's mutex. Kind, key, alarm id and text together identify an alarm;
// the name is not part of the identity and may change later. A new entry starts inactive until the
// caller sets its state.
MetricsRegistry::AlarmMap::iterator MetricsRegistry::alarmEntry(PlantState& p, const std::string& type, unsigned device,
                                                                int kind, const std::string& key,
                                                                const std::string& alarmId, const std::string& text,
                                                                const std::string& name) {
    Device& d = p.devices[std::make_pair(type, device)];
    AlarmMap& alarms = d.alarms;
    // The search uses views, so looking up an alarm that is already known builds no strings.
    // Strings are made just for the insert.
    auto it =
        alarms.find(std::make_tuple(kind, std::string_view(key), std::string_view(alarmId), std::string_view(text)));
    if (it == alarms.end())
        it = alarms.emplace(std::make_tuple(kind, key, alarmId, text), std::make_pair(name, false)).first;
    return it;
}

void MetricsRegistry::alarm(Plant& p, const std::string& type, unsigned device, const AlarmReport& r) {
    std::lock_guard<std::mutex> lock(p.mutex);
    const auto it = alarmEntry(p.state, type, device, r.kind, r.key, r.alarmId, r.text, r.name);
    if (it->second.first != r.name) it->second.first = r.name;
    it->second.second = r.active;
}

// Copies from the tracker what changed since the last call with the same `taken`. With version 7
// and count 3 taken, and the tracker now at version 9 with 4 alarms, an alarm changed at 8 is
// rewritten, the one at index 3 is added, and the others are skipped. An unchanged tracker costs
// no lock.
void MetricsRegistry::takeAlarms(Plant& p, const AlarmTracker& tracker, AlarmsTaken& taken) {
    const std::size_t count = tracker.knownCount();
    if (tracker.version() == taken.version && count == taken.count) return;
    std::lock_guard<std::mutex> lock(p.mutex);
    for (std::size_t i = 0; i < count; ++i) {
        const AlarmTracker::Known a = tracker.known(i);
        if (i < taken.count && a.changed <= taken.version) continue;
        // entries[i] belongs to the tracker's alarm i, so the tracker must keep its alarms in
        // place and add new ones at the end. The stored iterators also need the alarms and devices
        // to stay in their maps: erasing one would leave a dangling iterator here.
        if (i == taken.entries.size())
            taken.entries.push_back(
                alarmEntry(p.state, a.deviceType, a.device, a.kind, a.key, a.alarmId, a.text, a.name));
        const AlarmMap::iterator it = taken.entries[i];
        if (it->second.first != a.name) it->second.first = a.name;
        it->second.second = a.active;
    }
    // Set after the loop, which compares against the old version and count to find what is new.
    taken.version = tracker.version();
    taken.count = count;
}

// Books a finished round whatever its result. The clocks are read before the lock, and just for a
// complete round, since the other results do not move the last complete time.
void MetricsRegistry::round(Plant& plant, const RoundReport& r, double intervalS) {
    const bool complete = r.result == "complete";
    const Clock::time_point now = complete ? now_() : Clock::time_point{};
    const std::int64_t wallMs = complete ? wall_() : 0;
    std::lock_guard<std::mutex> lock(plant.mutex);
    PlantState& p = plant.state;
    ++p.rounds[r.result];
    // A negative count is taken as 0. Converted to unsigned as it is, -1 would add
    // 18446744073709551615 to the counter.
    p.requests += static_cast<unsigned long long>(std::max(0, r.requests));
    p.lastResult = r.result;
    p.intervalS = intervalS;
    // A round that ended, even badly, shows that the port is open again, so it clears what
    // lineFailed set.
    p.lineDown = false;
    if (complete) {
        p.anyComplete = true;
        p.lastComplete = now;
        p.lastCompleteWallMs = wallMs;
    }
}

// The mark stays until the next round is reported. Counters, the last result and the last complete
// time are kept, so healthy() has to look at this mark before it looks at them.
void MetricsRegistry::lineFailed(Plant& plant, double intervalS) {
    std::lock_guard<std::mutex> lock(plant.mutex);
    plant.state.lineDown = true;
    plant.state.intervalS = intervalS;
}

// The reason is used as the label value and as the counter's key, so it has to come in the form
// reason_label gives. "bad checksum" and "bad_checksum" would count as two reasons.
void MetricsRegistry::droppedFrame(Plant& plant, const std::string& reason) {
    std::lock_guard<std::mutex> lock(plant.mutex);
    ++plant.state.dropped[reason];
}

// A holder of the plant's pointer can go on writing to it, but later renders no longer see that
// plant. A report by name after this creates a new plant with its counters at zero.
void MetricsRegistry::removePlant(const std::string& plant) {
    std::lock_guard<std::mutex> lock(mutex_);
    plants_.erase(plant);
}

// Collectors run at the start of each render, without the registry's lock but with the render
// mutex held. A collector that started a render of the same registry would therefore block on
// itself.
void MetricsRegistry::addCollector(Collector c) {
    std::lock_guard<std::mutex> lock(mutex_);
    collectors_.push_back(std::move(c));
}

// A repeated call replaces the type and help. Renders already begun keep the copy they took, and a
// family with no samples does not appear in the output even when described.
void MetricsRegistry::describe(const std::string& family, MetricType type, const std::string& help) {
    std::lock_guard<std::mutex> lock(mutex_);
    families_[family] = {type, help};
}

namespace {

// Appends name="value" to labels written so far.
void append_label(std::string& labels, const char* name, const std::string& value) {
    if (!labels.empty()) labels += ',';
    labels += name;
    labels += "=\"";
    append_label_value(labels, value);
    labels += '"';
}

void append_labels(std::string& labels, const MetricLabels& more) {
    for (const auto& [name, value] : more) append_label(labels, name.c_str(), value);
}

}  // namespace

namespace {

// Where a family's samples come from.
enum class Source {
    Taken,     // the health's and the collectors', taken at the render's start
    Records,   // the records of one device type
    Alarms,    // the alarms of every plant
    Counters,  // the plants' counters
};

const std::string kAlarmFamily = "zemp_alarm_active";
const std::string kRounds = "zemp_rounds_total", kRequests = "zemp_requests_total",
                  kDropped = "zemp_frames_dropped_total", kLast = "zemp_last_complete_round_timestamp_seconds";

// The source of a family; `deviceType` the records' for a record's family.
Source source_of(const std::string& family, const char*& deviceType) {
    // Record metrics are looked up first. A name found nowhere counts as Taken, which is how the
    // families of collectors get their place without being listed.
    deviceType = nullptr;
    for (const FieldMetric& m : kFieldMetrics) {
        if (family != m.metric) continue;
        deviceType = m.deviceType;
        return Source::Records;
    }
    if (family == kAlarmFamily) return Source::Alarms;
    for (const std::string* c : {&kRounds, &kRequests, &kDropped, &kLast})
        if (family == *c) return Source::Counters;
    return Source::Taken;
}

using FamilySet = std::set<std::string, std::less<>>;

}  // namespace

// The sample lines of each family, in the order they were written (only those
// of `only`'s families, when given). A family's lines are kept in pieces of
// about 64 KiB: a large family is never one string grown by doubling (which
// holds the old and the new at once while it moves), and a piece sent is let
// go of.
class MetricsRegistry::Lines {
public:
    static constexpr std::size_t kPiece = 64 * 1024;
    explicit Lines(const FamilySet* only = nullptr) : only_(only) {}
    // A line: the family, its labels (written already, "" for none) and the value.
    void write(std::string_view family, const std::string& labels, double value) {
        std::vector<std::string>* of = this->of(family);
        if (!of) return;
        std::vector<std::string>& pieces = *of;
        if (pieces.empty()) {
            pieces.emplace_back();  // grown up to a piece: most families are small
        } else if (pieces.back().size() >= kPiece) {
            pieces.emplace_back();
            // Room for the longest line that starts below the mark, so that
            // a full piece is not grown.
            pieces.back().reserve(kPiece + 4096);
        }
        std::string& out = pieces.back();
        out += family;
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += ' ';
        out += number_text(value);
        out += '\n';
    }
    std::map<std::string, std::vector<std::string>, std::less<>>& lines() { return lines_; }

private:
    // The pieces of a family to write, nullptr for one not written here.
    std::vector<std::string>* of(std::string_view family) {
        // Lines of one family tend to come in a row, so the last lookup is remembered, a refusal
        // included. The pointer stays good while other families are added because map nodes do not
        // move. Once a family is erased through lines(), no further line of it may be written to
        // this object.
        if (known_ && lastName_ == family) return last_;
        known_ = true;
        lastName_.assign(family.data(), family.size());
        if (only_ && only_->find(family) == only_->end()) return last_ = nullptr;
        auto it = lines_.find(family);
        if (it == lines_.end()) it = lines_.emplace(std::string(family), std::vector<std::string>()).first;
        return last_ = &it->second;
    }
    const FamilySet* only_;
    std::map<std::string, std::vector<std::string>, std::less<>> lines_;
    bool known_ = false;
    std::string lastName_;
    std::vector<std::string>* last_ = nullptr;
};

// A render under way. It takes every plant's records and counters, the
// health's samples and the collectors' at its start, then writes the families
// in name order, one run of families of one source at a time: the records of
// one device type (each record decoded once for the whole run), the alarms
// (taken from each plant as they are written, and given out a piece at a time),
// the counters, the samples taken.
class MetricsRegistry::Render {
public:
    // The snapshot and the plan are both made here, so a render shows records and counters as of
    // its creation, however slowly its parts are fetched. The registry must outlive the render,
    // which keeps a reference to it.
    explicit Render(const MetricsRegistry& m) : m_(m) {
        std::lock_guard<std::mutex> one(m_.renderMutex_);
        take();
        plan();
    }
    // Gives the next part, or false when none is left, and works just until one part is ready. A
    // step may produce nothing, such as a run whose families have no samples, hence the loop. The
    // mutex is released between calls, so several renders can take turns.
    bool next(std::string& part) {
        std::lock_guard<std::mutex> one(m_.renderMutex_);
        while (pending_.empty()) {
            if (alarms_) {
                writeAlarms();
                continue;
            }
            if (run_ == runs_.size()) return false;
            write(runs_[run_++]);
        }
        part = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }

private:
    struct TakenDevice {
        std::string type;
        unsigned device = 0;
        int dataId = 0;
        std::vector<unsigned char> bytes;
    };
    // What the render took of a plant at its start.
    struct Taken {
        // Held for the whole render because the alarms are read from the live plant when their run
        // comes. They can therefore be newer than the records and counters beside them.
        PlantPtr plant;
        std::string labels;                // site and plant, written
        std::vector<TakenDevice> devices;  // those with a record not yet stale
        std::map<std::string, unsigned long long> rounds, dropped;
        unsigned long long requests = 0;
        std::int64_t lastCompleteWallMs = 0;
        bool anyComplete = false;
    };
    struct Run {
        Source source;
        const char* deviceType;  // of a record's run
        FamilySet families;
    };
    // An alarm as a plant's copy gives it.
    struct AlarmCopy {
        std::string type;
        unsigned device = 0;
        int kind = 0;
        std::string key, alarmId, text, name;
        bool active = false;
    };

    // A record updated 60 s before the render began is still shown, one of 61 s is not. The age is
    // measured from the render's start, so a slow reader does not make devices vanish halfway, and
    // an update after the start counts as fresh.
    bool fresh(Clock::time_point updated) const { return now_ - updated < std::chrono::seconds(61); }
    void take();
    void plan();
    void write(const Run& run);
    void writeAlarms();
    void writeCounters(const Taken& p, Lines& lines) const;
    // The run's families of `lines`, with the samples taken of them after
    // them, as parts: each family's HELP and TYPE, then its lines.
    void flush(const Run& run, Lines& lines);
    std::string head(const std::string& family) const;

    const MetricsRegistry& m_;
    Clock::time_point now_;
    std::map<std::string, std::pair<MetricType, std::string>> families_;
    std::vector<Taken> plants_;
    Lines taken_;
    std::vector<Run> runs_;
    std::size_t run_ = 0;
    std::deque<std::string> pending_;
    // The alarms' run under way: the next plant, the lines not yet given out.
    bool alarms_ = false;
    // Points into runs_, which does not grow after plan(), so the address stays valid.
    const Run* alarmRun_ = nullptr;
    std::size_t alarmPlant_ = 0;
    Lines alarmLines_;
    bool alarmHead_ = false;
    // Kept from plant to plant so that the strings reuse their memory. Entries beyond the current
    // plant's count are leftovers and must not be read.
    std::vector<AlarmCopy> copies_;
};

void MetricsRegistry::Render::take() {
    std::vector<std::pair<std::string, PlantPtr>> plants;
    std::vector<Collector> collectors;
    {
        // The containers are copied under the lock and used after it. Plants, health and
        // collectors are then visited without holding up the reports that need this mutex.
        std::lock_guard<std::mutex> lock(m_.mutex_);
        plants.assign(m_.plants_.begin(), m_.plants_.end());
        families_ = m_.families_;
        collectors = m_.collectors_;
    }
    now_ = m_.now_();
    plants_.resize(plants.size());
    for (std::size_t i = 0; i < plants.size(); ++i) {
        Taken& t = plants_[i];
        t.plant = plants[i].second;
        append_labels(t.labels, m_.base(plants[i].first));
        {
            std::lock_guard<std::mutex> lock(t.plant->mutex);
            const PlantState& p = t.plant->state;
            for (const auto& [key, d] : p.devices)
                if (fresh(d.updated) && !d.bytes.empty())
                    t.devices.push_back({key.first, key.second, d.dataId, d.bytes});
            t.rounds = p.rounds;
            t.dropped = p.dropped;
            t.requests = p.requests;
            t.lastCompleteWallMs = p.lastCompleteWallMs;
            t.anyComplete = p.anyComplete;
        }
        if (m_.renderHook_) m_.renderHook_(plants[i].first);
    }

    std::vector<MetricSample> samples;
    // Without a health source, the plant-up and active-alarm samples are absent rather than zero.
    // With one, every severity gets a line even when no alarm has it.
    if (m_.health_) {
        for (const PlantHealth& h : m_.health_->plants()) {
            const MetricLabels labels = m_.base(h.plant);
            samples.push_back({"zemp_plant_up", labels, h.line == LineState::Answering ? 1.0 : 0.0});
            for (const records::Severity s : records::kSeverities) {
                MetricSample a{"zemp_alarms_active", labels, static_cast<double>(h.alarmsOf(s))};
                a.labels.emplace_back("severity", records::severity_text(s));
                samples.push_back(std::move(a));
            }
        }
    }
    samples.push_back({"zemp_build_info", {{"site", m_.site_}, {"version", ZEMP_VERSION}}, 1.0});
    for (const Collector& c : collectors) {
        // A collector must append and leave the earlier samples alone, since everything from this
        // index on is taken as its own. Those samples get the site label put in front, so a
        // collector should not add one itself.
        const std::size_t from = samples.size();
        c(samples);
        for (std::size_t i = from; i < samples.size(); ++i) {
            MetricLabels l = m_.base("");
            l.insert(l.end(), samples[i].labels.begin(), samples[i].labels.end());
            samples[i].labels = std::move(l);
        }
    }
    std::string labels;
    for (const MetricSample& s : samples) {
        labels.clear();
        append_labels(labels, s.labels);
        taken_.write(s.family, labels, s.value);
    }
}

// Walks the names in sorted order and opens a new run whenever the source or device type changes.
// With the built-in families alone this gives 8 runs: AC records, alarms, samples taken, DC
// records, counters, samples taken, RC records, counters.
void MetricsRegistry::Render::plan() {
    FamilySet names;
    for (const auto& f : families_) names.insert(f.first);
    for (const auto& f : taken_.lines()) names.insert(f.first);
    for (const std::string& family : names) {
        const char* deviceType = nullptr;
        const Source source = source_of(family, deviceType);
        const bool sameType =
            runs_.empty() || (!runs_.back().deviceType && !deviceType) ||
            (runs_.back().deviceType && deviceType && std::strcmp(runs_.back().deviceType, deviceType) == 0);
        if (runs_.empty() || runs_.back().source != source || !sameType) runs_.push_back({source, deviceType, {}});
        runs_.back().families.insert(family);
    }
}

void MetricsRegistry::Render::write(const Run& run) {
    // The alarms are just set up here; next() then calls writeAlarms until it clears the flag, so
    // that a large alarm list need not be in memory as text all at once.
    if (run.source == Source::Alarms) {
        alarms_ = true;
        alarmRun_ = &run;
        alarmPlant_ = 0;
        alarmLines_ = Lines(&run.families);
        alarmHead_ = false;
        return;
    }
    // The filter matters because a source writes all its families while a run may hold just some
    // of them. The counters fall into two runs, dropped frames and last round first, then requests
    // and rounds, and without the filter each family would come out twice.
    Lines lines(&run.families);
    for (const Taken& p : plants_) {
        if (run.source == Source::Counters) writeCounters(p, lines);
        if (run.source != Source::Records) continue;
        std::string deviceLabels;
        for (const TakenDevice& d : p.devices) {
            if (d.type != run.deviceType) continue;
            deviceLabels = p.labels;
            append_label(deviceLabels, "type", d.type);
            append_label(deviceLabels, "device", std::to_string(d.device));
            writeRecord(d.dataId, d.bytes, deviceLabels, lines);
        }
    }
    flush(run, lines);
}

void MetricsRegistry::Render::writeAlarms() {
    // Plants until a piece is full, or all are written.
    std::vector<std::string>& pieces = alarmLines_.lines()[kAlarmFamily];
    std::string deviceLabels, labels;
    // A second piece exists only once the first has passed its mark, so two pieces mean one is
    // ready to send. A plant is written whole, so more than two may pile up.
    while (alarmPlant_ < plants_.size() && pieces.size() < 2) {
        const Taken& p = plants_[alarmPlant_++];
        std::size_t n = 0;
        {
            // The plant is locked just for the copying. Formatting and the severity lookup come
            // after, so polling does not wait for them and no call leaves this code with the plant
            // locked.
            std::lock_guard<std::mutex> lock(p.plant->mutex);
            for (const auto& [key, d] : p.plant->state.devices) {
                if (!fresh(d.updated)) continue;
                for (const auto& [id, state] : d.alarms) {
                    if (n == copies_.size()) copies_.emplace_back();
                    AlarmCopy& c = copies_[n++];
                    c.type = key.first;
                    c.device = key.second;
                    c.kind = std::get<0>(id);
                    c.key = std::get<1>(id);
                    c.alarmId = std::get<2>(id);
                    c.text = std::get<3>(id);
                    c.name = state.first;
                    c.active = state.second;
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            const AlarmCopy& c = copies_[i];
            // The copies are grouped by device, so the device's labels are built once per group.
            // The first copy always builds them, since the preceding labels may belong to another
            // plant.
            if (i == 0 || c.type != copies_[i - 1].type || c.device != copies_[i - 1].device) {
                deviceLabels = p.labels;
                append_label(deviceLabels, "type", c.type);
                append_label(deviceLabels, "device", std::to_string(c.device));
            }
            labels = deviceLabels;
            append_label(labels, "kind", std::to_string(c.kind));
            append_label(labels, "key", c.key);
            append_label(labels, "alarm_id", c.alarmId);
            append_label(labels, "name", c.name);
            append_label(labels, "text", c.text);
            if (m_.health_)
                append_label(labels, "severity", records::severity_text(m_.health_->severity(c.type, c.key)));
            alarmLines_.write(kAlarmFamily, labels, c.active ? 1.0 : 0.0);
        }
    }
    if (alarmPlant_ == plants_.size()) {
        alarms_ = false;
        if (alarmHead_) {
            // The head is out already: the rest of the lines, then those taken.
            for (std::string& piece : pieces) pending_.push_back(std::move(piece));
            pieces.clear();
            const auto taken = taken_.lines().find(kAlarmFamily);
            if (taken != taken_.lines().end())
                for (std::string& piece : taken->second) pending_.push_back(std::move(piece));
        } else {
            // Looking up the pieces above created an entry for the family. Left empty, it would
            // make flush write a head with no lines under it.
            if (pieces.empty()) alarmLines_.lines().erase(kAlarmFamily);
            flush(*alarmRun_, alarmLines_);
        }
        return;
    }
    // A full piece goes out, the one being written stays.
    if (!alarmHead_) {
        // HELP and TYPE must stand once, before the family's first line. The flag makes sure that
        // neither later pieces nor the final call repeat them.
        pending_.push_back(head(kAlarmFamily));
        alarmHead_ = true;
    }
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) pending_.push_back(std::move(pieces[i]));
    // The last piece stays as the sole one, and the next call goes on filling it. The loop above
    // ended with plants left over, so there are at least two pieces here and the range is valid.
    pieces.erase(pieces.begin(), pieces.end() - 1);
}

void MetricsRegistry::Render::writeCounters(const Taken& p, Lines& lines) const {
    std::string labels;
    for (const char* result : kResults) {
        const auto it = p.rounds.find(result);
        labels = p.labels;
        append_label(labels, "result", result);
        lines.write(kRounds, labels, it == p.rounds.end() ? 0.0 : static_cast<double>(it->second));
    }
    lines.write(kRequests, p.labels, static_cast<double>(p.requests));
    // Every reason a frame is dropped for, at 0 until one is.
    std::map<std::string, unsigned long long> dropped = p.dropped;
    // emplace leaves an existing count alone: with "bad_checksum" at 3 the 0 is ignored, while a
    // reason not yet seen gets its 0. This works because the names pass through the same
    // reason_label as the counted ones.
    for (int why = 0; why < static_cast<int>(FrameDrop::Count); ++why)
        dropped.emplace(reason_label(frame_drop_name(static_cast<FrameDrop>(why))), 0);
    for (const auto& [reason, n] : dropped) {
        labels = p.labels;
        append_label(labels, "reason", reason);
        lines.write(kDropped, labels, static_cast<double>(n));
    }
    // Left out until a round completes, as a 0 would read as a time in 1970. Milliseconds become
    // seconds with a fraction: 1700000000500 gives 1700000000.5.
    if (p.anyComplete) lines.write(kLast, p.labels, static_cast<double>(p.lastCompleteWallMs) / 1000.0);
}

// A family that was never described still gets a head, as a gauge with empty help. The help text
// is written as it is, so it must not contain a line break.
std::string MetricsRegistry::Render::head(const std::string& family) const {
    const auto f = families_.find(family);
    const bool counter = f != families_.end() && f->second.first == MetricType::Counter;
    std::string head = "# HELP ";
    head += family;
    head += ' ';
    if (f != families_.end()) head += f->second.second;
    head += "\n# TYPE ";
    head += family;
    head += counter ? " counter\n" : " gauge\n";
    return head;
}

void MetricsRegistry::Render::flush(const Run& run, Lines& lines) {
    // A collector may supply samples for a family that records, alarms or counters also fill. The
    // format wants all lines of a family together under one head, so its pieces are moved in
    // behind. Each family belongs to exactly one run, so the emptied strings left in taken_ are
    // not used again.
    if (run.source != Source::Taken) {
        for (const std::string& family : run.families) {
            const auto taken = taken_.lines().find(family);
            if (taken == taken_.lines().end()) continue;
            std::vector<std::string>& to = lines.lines()[family];
            for (std::string& piece : taken->second) to.push_back(std::move(piece));
        }
    }
    Lines& from = run.source == Source::Taken ? taken_ : lines;
    for (const std::string& family : run.families) {
        const auto it = from.lines().find(family);
        // A family without samples leaves no head either.
        if (it == from.lines().end()) continue;
        pending_.push_back(head(family));
        for (std::string& piece : it->second) pending_.push_back(std::move(piece));
        // Removing the family as soon as its pieces are queued means that a sent part is not also
        // kept here.
        from.lines().erase(it);
    }
}

// The lambda shares its render, so copies of the stream continue one sequence instead of each
// starting over. The registry must stay alive as long as any copy does.
MetricsRegistry::Stream MetricsRegistry::renderStream() const {
    auto render = std::make_shared<Render>(*this);
    return [render](std::string& part) { return render->next(part); };
}

std::vector<std::string> MetricsRegistry::renderParts() const {
    std::vector<std::string> parts;
    const Stream stream = renderStream();
    std::string part;
    while (stream(part)) parts.push_back(std::move(part));
    return parts;
}

// Holds the parts and the joined text in memory at the same time; renderStream avoids that for
// large outputs.
std::string MetricsRegistry::render() const {
    std::string out;
    for (const std::string& part : renderParts()) out += part;
    return out;
}

// Follows the same path as blob_samples but writes label text straight into the lines, without
// building a MetricSample for each value. `deviceLabels` is already escaped and holds site, plant,
// type and device. A record that does not decode adds no lines.
void MetricsRegistry::writeRecord(int dataId, const std::vector<unsigned char>& bytes, const std::string& deviceLabels,
                                  Lines& lines) {
    blobs::Decoded decoded;
    std::string why;
    if (!blobs::decode(dataId, bytes.data(), static_cast<unsigned>(bytes.size()), decoded, why)) return;
    std::string labels;
    auto write = [&](const std::string& prefix, const std::vector<blobs::Value>& values, bool unit) {
        each_sample(decoded.record->deviceType, unit, values, [&](const FieldMetric& m, std::size_t i, double value) {
            labels = prefix;
            if (m.phase) append_label(labels, "phase", m.phase);
            if (m.each) append_label(labels, m.each, std::to_string(i + 1));
            lines.write(m.metric, labels, value);
        });
    };
    write(deviceLabels, decoded.header, false);
    std::string unitLabels;
    for (std::size_t k = 0; k < decoded.units.size(); ++k) {
        unitLabels = deviceLabels;
        append_label(unitLabels, decoded.record->unitLabel, std::to_string(k + 1));
        write(unitLabels, decoded.units[k], true);
    }
}

// A health source, if set, decides alone. Otherwise every known plant must pass, and `why` names
// the first one that does not. It is filled on success too.
bool MetricsRegistry::healthy(std::string& why) const {
    if (health_) return health_->healthy(why);
    std::vector<std::pair<std::string, PlantPtr>> plants;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plants.assign(plants_.begin(), plants_.end());
    }
    if (plants.empty()) {
        why = "no round has ended yet";
        return false;
    }
    // Read once before the plants are locked. A round that completes meanwhile gives a negative
    // age, which passes the check below.
    const Clock::time_point now = now_();
    for (const auto& [name, plant] : plants) {
        std::lock_guard<std::mutex> lock(plant->mutex);
        const PlantState& p = plant->state;
        const std::string which = name.empty() ? std::string() : "plant " + name + ": ";
        // The order of the checks picks the message: a closed port explains a missing round better
        // than the old result still stored beside it.
        if (p.lineDown) {
            why = which + "its port cannot be opened";
            return false;
        }
        if (!p.anyComplete) {
            why = which + "no complete round yet";
            return false;
        }
        if (p.lastResult != "complete") {
            why = which + "the last round ended: " + p.lastResult;
            return false;
        }
        // Three intervals are allowed, but at least 61 s: an interval of 10 s gives 61 s, one of
        // 30 s gives 90 s.
        const auto window = std::chrono::duration<double>(std::max(61.0, 3 * p.intervalS));
        if (now - p.lastComplete > window) {
            why = which + "no complete round for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - p.lastComplete).count()) + " s";
            return false;
        }
    }
    why = "rounds complete";
    return true;
}

// The device's own DataId() serves as the device number in the labels, while the `dataId` argument
// selects the layout by which the bytes are decoded later.
void MetricsSink::publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) {
    registry_.deviceRecord(*plant_, device.DeviceType(), device.DataId(), dataId, bytes, length);
}

// Alarm changes reach the metrics here, once per round report, as the tracker holds them at that
// moment.
void MetricsSink::round(const RoundReport& report) {
    MetricsRegistry::takeAlarms(*plant_, tracker_, taken_);
    registry_.round(*plant_, report, intervalS_);
}

// A port error marks the line as down, and a frame error counts its text as the drop reason. Other
// kinds of error leave the metrics unchanged.
void MetricsSink::error(const ErrorReport& report) {
    if (report.what == "port") registry_.lineFailed(*plant_, intervalS_);
    if (report.what != "frame") return;
    registry_.droppedFrame(*plant_, reason_label(report.text));
}

}  // namespace hostapp
