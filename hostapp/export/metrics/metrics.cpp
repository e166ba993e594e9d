#include "hostapp/export/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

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

constexpr const char* kResults[] = {"complete", "aborted", "timeout", "stalled"};

const blobs::Value* find_value(const std::vector<blobs::Value>& values, const char* name) {
    for (const blobs::Value& v : values)
        if (std::strcmp(v.def->name, name) == 0) return &v;
    return nullptr;
}

// Each sample of a record's header (`unit` false) or of one of its units, as
// emit(metric, its element counting from 0, value).
template <typename Emit>
void each_sample(const char* deviceType, bool unit, const std::vector<blobs::Value>& values, Emit&& emit) {
    for (const FieldMetric& m : kFieldMetrics) {
        if (std::strcmp(m.deviceType, deviceType) != 0 || m.unit != unit) continue;
        const blobs::Value* v = find_value(values, m.field);
        if (!v || v->numbers.empty()) continue;
        std::size_t n = v->numbers.size();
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

std::string number_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        char whole[24];
        std::snprintf(whole, sizeof whole, "%lld", static_cast<long long>(v));
        return whole;
    }
    // The values are single precision: their shortest text.
    const float f = static_cast<float>(v);
    if (static_cast<double>(f) == v) {
        std::string s = json_float(f);
        return s;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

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

std::vector<MetricSample> blob_samples(const std::string& deviceType, unsigned device, int dataId,
                                       const unsigned char* bytes, unsigned length) {
    std::vector<MetricSample> out;
    blobs::Decoded d;
    std::string why;
    if (!blobs::decode(dataId, bytes, length, d, why)) return out;
    const MetricLabels labels = {{"type", deviceType}, {"device", std::to_string(device)}};
    add_samples(d.record->deviceType, false, d.header, labels, out);
    for (std::size_t k = 0; k < d.units.size(); ++k) {
        MetricLabels unitLabels = labels;
        unitLabels.emplace_back(d.record->unitLabel, std::to_string(k + 1));
        add_samples(d.record->deviceType, true, d.units[k], unitLabels, out);
    }
    return out;
}

MetricsRegistry::MetricsRegistry(std::string site, std::function<Clock::time_point()> now, WallClock wall)
    : site_(std::move(site)), now_(std::move(now)), wall_(std::move(wall)) {
    for (const FieldMetric& m : kFieldMetrics) families_[m.metric] = {MetricType::Gauge, m.help};
    for (const Described& d : kOwnFamilies) families_[d.family] = {d.type, d.help};
}

MetricLabels MetricsRegistry::base(const std::string& plant) const {
    MetricLabels l = {{"site", site_}};
    if (!plant.empty()) l.emplace_back("plant", plant);
    return l;
}

MetricsRegistry::PlantPtr MetricsRegistry::plant(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    PlantPtr& p = plants_[name];
    if (!p) p = std::make_shared<Plant>();
    return p;
}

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

void MetricsRegistry::deviceRecord(Plant& p, const std::string& type, unsigned device, int dataId,
                                   const unsigned char* bytes, unsigned length) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(p.mutex);
    Device& d = p.state.devices[{type, device}];
    d.updated = now;
    d.dataId = dataId;
    d.bytes.assign(bytes, bytes + length);
}

void MetricsRegistry::alarm(Plant& p, const std::string& type, unsigned device, const AlarmReport& r) {
    std::lock_guard<std::mutex> lock(p.mutex);
    const std::size_t n = p.next++;
    AlarmMap::iterator it;
    if (n < p.order.size() && p.order[n].device->first.second == device && p.order[n].device->first.first == type &&
        std::get<0>(p.order[n].alarm->first) == r.kind && std::get<1>(p.order[n].alarm->first) == r.key &&
        std::get<2>(p.order[n].alarm->first) == r.alarmId && std::get<3>(p.order[n].alarm->first) == r.text) {
        it = p.order[n].alarm;
    } else {
        const auto d = p.state.devices.try_emplace({type, device}).first;
        AlarmMap& alarms = d->second.alarms;
        it = alarms.find(
            std::make_tuple(r.kind, std::string_view(r.key), std::string_view(r.alarmId), std::string_view(r.text)));
        if (it == alarms.end())
            it = alarms.emplace(std::make_tuple(r.kind, r.key, r.alarmId, r.text), std::make_pair(r.name, r.active))
                     .first;
        // This place holds this report from now on (a round that reports in
        // another order keeps the look-up until its order holds again).
        if (n < p.order.size())
            p.order[n] = {d, it};
        else if (n == p.order.size())
            p.order.push_back({d, it});
    }
    if (it->second.first != r.name) it->second.first = r.name;
    it->second.second = r.active;
}

void MetricsRegistry::round(Plant& plant, const RoundReport& r, double intervalS) {
    const bool complete = r.result == "complete";
    const Clock::time_point now = complete ? now_() : Clock::time_point{};
    const std::int64_t wallMs = complete ? wall_() : 0;
    std::lock_guard<std::mutex> lock(plant.mutex);
    plant.next = 0;
    PlantState& p = plant.state;
    ++p.rounds[r.result];
    p.requests += static_cast<unsigned long long>(std::max(0, r.requests));
    p.lastResult = r.result;
    p.intervalS = intervalS;
    p.lineDown = false;
    if (complete) {
        p.anyComplete = true;
        p.lastComplete = now;
        p.lastCompleteWallMs = wallMs;
    }
}

void MetricsRegistry::lineFailed(Plant& plant, double intervalS) {
    std::lock_guard<std::mutex> lock(plant.mutex);
    plant.state.lineDown = true;
    plant.state.intervalS = intervalS;
}

void MetricsRegistry::droppedFrame(Plant& plant, const std::string& reason) {
    std::lock_guard<std::mutex> lock(plant.mutex);
    ++plant.state.dropped[reason];
}

void MetricsRegistry::removePlant(const std::string& plant) {
    std::lock_guard<std::mutex> lock(mutex_);
    plants_.erase(plant);
}

void MetricsRegistry::addCollector(Collector c) {
    std::lock_guard<std::mutex> lock(mutex_);
    collectors_.push_back(std::move(c));
}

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

// The sample lines of each family, in the order they were written; the text
// puts each family's lines together under its HELP and TYPE, the families in
// name order. A family's lines are kept in pieces of about 64 KiB: a large
// family is never one string grown by doubling (which holds the old and the
// new at once while it moves), and a piece sent is let go of.
class MetricsRegistry::Lines {
public:
    static constexpr std::size_t kPiece = 64 * 1024;
    std::vector<std::string>& of(std::string_view family) {
        if (!last_ || *lastName_ != family) {
            auto it = lines_.find(family);
            if (it == lines_.end()) it = lines_.emplace(std::string(family), std::vector<std::string>()).first;
            lastName_ = &it->first;
            last_ = &it->second;
        }
        return *last_;
    }
    // A line: the family, its labels (written already, "" for none) and the value.
    void write(std::string_view family, const std::string& labels, double value) {
        std::vector<std::string>& pieces = of(family);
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
    std::map<std::string, std::vector<std::string>, std::less<>> lines_;
    const std::string* lastName_ = nullptr;
    std::vector<std::string>* last_ = nullptr;
};

std::string MetricsRegistry::render() const {
    std::vector<std::string> parts = renderParts();
    std::size_t size = 0;
    for (const std::string& part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (std::string& part : parts) {
        out += part;
        std::string().swap(part);
    }
    return out;
}

std::vector<std::string> MetricsRegistry::renderParts() const {
    std::lock_guard<std::mutex> one(renderMutex_);
    std::vector<std::pair<std::string, PlantPtr>> plants;
    std::map<std::string, std::pair<MetricType, std::string>> families;
    std::vector<Collector> collectors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plants.assign(plants_.begin(), plants_.end());
        families = families_;
        collectors = collectors_;
    }
    const Clock::time_point now = now_();
    Lines lines;
    PlantState p;
    for (const auto& [name, plant] : plants) {
        {
            std::lock_guard<std::mutex> lock(plant->mutex);
            p = plant->state;
        }
        if (renderHook_) renderHook_(name);
        writePlant(name, p, now, lines);
    }
    p = PlantState();

    std::vector<MetricSample> samples;
    healthSamples(samples);
    for (const Collector& c : collectors) {
        const std::size_t from = samples.size();
        c(samples);
        for (std::size_t i = from; i < samples.size(); ++i) {
            MetricLabels l = base("");
            l.insert(l.end(), samples[i].labels.begin(), samples[i].labels.end());
            samples[i].labels = std::move(l);
        }
    }
    std::string labels;
    for (const MetricSample& s : samples) {
        labels.clear();
        append_labels(labels, s.labels);
        lines.write(s.family, labels, s.value);
    }
    return text(lines, families);
}

void MetricsRegistry::writePlant(const std::string& name, PlantState& p, Clock::time_point now, Lines& lines) const {
    std::string plantLabels, labels;
    append_labels(plantLabels, base(name));
    for (const auto& [key, d] : p.devices) {
        // The freshness rule of the devices' own value queries: 61 s and older is stale.
        if (now - d.updated >= std::chrono::seconds(61)) continue;
        std::string deviceLabels = plantLabels;
        append_label(deviceLabels, "type", key.first);
        append_label(deviceLabels, "device", std::to_string(key.second));
        if (!d.bytes.empty()) writeRecord(d, deviceLabels, lines);
        for (const auto& [id, state] : d.alarms) {
            labels = deviceLabels;
            append_label(labels, "kind", std::to_string(std::get<0>(id)));
            append_label(labels, "key", std::get<1>(id));
            append_label(labels, "alarm_id", std::get<2>(id));
            append_label(labels, "name", state.first);
            append_label(labels, "text", std::get<3>(id));
            if (health_)
                append_label(labels, "severity", records::severity_text(health_->severity(key.first, std::get<1>(id))));
            static const std::string kAlarm = "zemp_alarm_active";
            lines.write(kAlarm, labels, state.second ? 1.0 : 0.0);
        }
    }
    static const std::string kRounds = "zemp_rounds_total", kRequests = "zemp_requests_total",
                             kDropped = "zemp_frames_dropped_total",
                             kLast = "zemp_last_complete_round_timestamp_seconds";
    for (const char* result : kResults) {
        const auto it = p.rounds.find(result);
        labels = plantLabels;
        append_label(labels, "result", result);
        lines.write(kRounds, labels, it == p.rounds.end() ? 0.0 : static_cast<double>(it->second));
    }
    lines.write(kRequests, plantLabels, static_cast<double>(p.requests));
    // Every reason a frame is dropped for, at 0 until one is.
    for (int why = 0; why < static_cast<int>(FrameDrop::Count); ++why)
        p.dropped.emplace(reason_label(frame_drop_name(static_cast<FrameDrop>(why))), 0);
    for (const auto& [reason, n] : p.dropped) {
        labels = plantLabels;
        append_label(labels, "reason", reason);
        lines.write(kDropped, labels, static_cast<double>(n));
    }
    if (p.anyComplete) lines.write(kLast, plantLabels, static_cast<double>(p.lastCompleteWallMs) / 1000.0);
}

void MetricsRegistry::writeRecord(const Device& d, const std::string& deviceLabels, Lines& lines) {
    blobs::Decoded decoded;
    std::string why;
    if (!blobs::decode(d.dataId, d.bytes.data(), static_cast<unsigned>(d.bytes.size()), decoded, why)) return;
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

std::vector<std::string> MetricsRegistry::text(
    Lines& lines, const std::map<std::string, std::pair<MetricType, std::string>>& families) const {
    // Each family once, its samples together: its HELP and TYPE, then its lines.
    std::vector<std::string> parts;
    std::size_t n = 0;
    for (const auto& family : lines.lines()) n += 1 + family.second.size();
    parts.reserve(n);
    for (auto& [family, pieces] : lines.lines()) {
        const auto f = families.find(family);
        const bool counter = f != families.end() && f->second.first == MetricType::Counter;
        std::string head = "# HELP ";
        head += family;
        head += ' ';
        if (f != families.end()) head += f->second.second;
        head += "\n# TYPE ";
        head += family;
        head += counter ? " counter\n" : " gauge\n";
        parts.push_back(std::move(head));
        for (std::string& piece : pieces) parts.push_back(std::move(piece));
    }
    return parts;
}

void MetricsRegistry::healthSamples(std::vector<MetricSample>& samples) const {
    if (health_) {
        for (const PlantHealth& h : health_->plants()) {
            const MetricLabels labels = base(h.plant);
            samples.push_back({"zemp_plant_up", labels, h.line == LineState::Answering ? 1.0 : 0.0});
            for (const records::Severity s : records::kSeverities) {
                MetricSample a{"zemp_alarms_active", labels, static_cast<double>(h.alarmsOf(s))};
                a.labels.emplace_back("severity", records::severity_text(s));
                samples.push_back(std::move(a));
            }
        }
    }
    samples.push_back({"zemp_build_info", {{"site", site_}, {"version", ZEMP_VERSION}}, 1.0});
}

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
    const Clock::time_point now = now_();
    for (const auto& [name, plant] : plants) {
        std::lock_guard<std::mutex> lock(plant->mutex);
        const PlantState& p = plant->state;
        const std::string which = name.empty() ? std::string() : "plant " + name + ": ";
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

void MetricsSink::publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) {
    registry_.deviceRecord(*plant_, device.DeviceType(), device.DataId(), dataId, bytes, length);
}

void MetricsSink::alarm(const QORVDevice& device, const AlarmReport& report) {
    registry_.alarm(*plant_, device.DeviceType(), device.DataId(), report);
}

void MetricsSink::round(const RoundReport& report) { registry_.round(*plant_, report, intervalS_); }

void MetricsSink::error(const ErrorReport& report) {
    if (report.what == "port") registry_.lineFailed(*plant_, intervalS_);
    if (report.what != "frame") return;
    registry_.droppedFrame(*plant_, reason_label(report.text));
}

}  // namespace hostapp
