#include "hostapp/export/web/status_board.h"

#include <algorithm>
#include <optional>
#include <set>

#include "records/blob_fields.h"
#include "kit/json_line.h"

namespace hostapp {

struct StatusBoard::Device {
    std::string type;
    unsigned id = 0;
    int dataId = 0;
    std::vector<unsigned char> bytes;  // the last published record; empty: none yet
    std::int64_t updatedMs = 0;
    Clock::time_point updated{};
    std::vector<AlarmTracker::Active> alarms;
};

struct StatusBoard::PlantState {
    std::string name;
    double intervalS = 0;
    Clock::time_point started{};
    std::vector<Device> devices;  // in the order they were first told
    bool anyRound = false;
    long roundN = 0;
    std::string roundResult;
    std::int64_t roundMs = 0;
    bool anyComplete = false;
    std::int64_t completeMs = 0;
    Clock::time_point complete{};
    long failedInARow = 0;
    std::string lineWhat, lineText;  // the last line failure since the last complete round

    // Every device with its values and fields as the page shows them.
    void devicesJson(Clock::time_point now, const records::AlarmSeverities* severities, std::string& out) const;
    // The plant's state and its words: the line failing first, then old data,
    // then waiting.
    void describeState(Clock::time_point now, std::string& state, std::string& text) const;

    Device& device(const std::string& type, unsigned id) {
        for (Device& d : devices)
            if (d.type == type && d.id == id) return d;
        devices.emplace_back();
        devices.back().type = type;
        devices.back().id = id;
        return devices.back();
    }
};

// A plant's state under its own lock.
struct StatusBoard::Plant {
    mutable std::mutex mutex;
    PlantState state;
};

// One plant's events into the board.
class StatusBoard::PlantSink : public EventSink {
public:
    PlantSink(StatusBoard& board, Plant& plant, const AlarmTracker& tracker)
        : board_(board), mutex_(plant.mutex), plant_(plant.state), tracker_(tracker) {}

    void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) override {
        const std::int64_t wallMs = board_.wall_();
        const Clock::time_point now = board_.now_();
        std::lock_guard<std::mutex> lock(mutex_);
        Device& d = plant_.device(device.DeviceType(), device.DataId());
        d.dataId = dataId;
        d.bytes.assign(bytes, bytes + length);
        d.updatedMs = wallMs;
        d.updated = now;
    }
    void alarmChange(const AlarmChange& c) override {
        std::vector<AlarmTracker::Active> active = tracker_.active(c.deviceType, c.device);
        std::lock_guard<std::mutex> lock(mutex_);
        plant_.device(c.deviceType, c.device).alarms = std::move(active);
    }
    void restore(const QORVDevice& device, unsigned, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        plant_.device(device.DeviceType(), device.DataId());
    }
    void round(const RoundReport& r) override {
        // Alarms known active from an earlier run raise nothing: take every
        // device's list as the tracker has it after the round, unless neither
        // the tracker nor the devices changed since the last time.
        const std::uint64_t version = tracker_.version();
        std::vector<std::pair<std::string, unsigned>> known;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!copied_ || *copied_ != version || copiedDevices_ != plant_.devices.size())
                for (const Device& d : plant_.devices) known.emplace_back(d.type, d.id);
        }
        std::vector<std::vector<AlarmTracker::Active>> lists;
        lists.reserve(known.size());
        for (const auto& k : known) lists.push_back(tracker_.active(k.first, k.second));
        const std::int64_t wallMs = board_.wall_();
        const Clock::time_point now = board_.now_();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!known.empty()) {
            for (std::size_t i = 0; i < known.size(); ++i)
                plant_.device(known[i].first, known[i].second).alarms = std::move(lists[i]);
            copied_ = version;
            copiedDevices_ = plant_.devices.size();
        }
        plant_.anyRound = true;
        plant_.roundN = r.n;
        plant_.roundResult = r.result;
        plant_.roundMs = wallMs;
        if (r.result == "complete") {
            plant_.anyComplete = true;
            plant_.completeMs = plant_.roundMs;
            plant_.complete = now;
            plant_.failedInARow = 0;
            plant_.lineWhat.clear();
            plant_.lineText.clear();
        } else if (r.result != "stopped") {
            ++plant_.failedInARow;
        }
    }
    void error(const ErrorReport& e) override {
        static const std::set<std::string> line = {"timeout", "stalled", "port", "refused", "rtn"};
        if (!line.count(e.what)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        plant_.lineWhat = e.what;
        plant_.lineText = e.text;
    }
    void reconfigured() override {
        std::lock_guard<std::mutex> lock(mutex_);
        plant_.devices.clear();
        copied_.reset();
    }

private:
    StatusBoard& board_;
    std::mutex& mutex_;  // the plant's
    PlantState& plant_;
    const AlarmTracker& tracker_;
    // The tracker's version and the number of devices when every device's
    // list was last taken (none yet: take them at the next round).
    std::optional<std::uint64_t> copied_;
    std::size_t copiedDevices_ = 0;
};

StatusBoard::StatusBoard(std::string site, WallClock wall, std::function<Clock::time_point()> now)
    : site_(std::move(site)), wall_(std::move(wall)), now_(std::move(now)) {}

StatusBoard::~StatusBoard() = default;

EventSink& StatusBoard::plant(const std::string& name, double intervalS, const AlarmTracker& tracker) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    plants_.push_back(std::make_shared<Plant>());
    plants_.back()->state.name = name;
    plants_.back()->state.intervalS = intervalS;
    plants_.back()->state.started = now;
    sinks_.push_back(std::make_unique<PlantSink>(*this, *plants_.back(), tracker));
    return *sinks_.back();
}

void StatusBoard::removePlant(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < plants_.size(); ++i) {
        if (plants_[i]->state.name != name) continue;
        sinks_.erase(sinks_.begin() + static_cast<std::ptrdiff_t>(i));
        plants_.erase(plants_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

std::vector<std::string> StatusBoard::plants() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : plants_) out.push_back(p->state.name);
    return out;
}

namespace {

template <typename T>
std::string list(const std::vector<T>& items, std::string (*one)(const T&)) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ',';
        s += one(items[i]);
    }
    return s + "]";
}

std::string seconds(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The value of a shown field: a number, every entry of a group, or the stamp's
// text. A group shows each entry the record holds, the ones past its count
// included, as the table does: the count of the AC unit's breaker states is 0
// where the unit reports none, and the table still shows the state's byte.
std::string value_json(const blobs::Value& v) {
    const records::Field& f = *v.def;
    if (f.type == records::Type::Stamp) return json_quote(v.text);
    auto one = [&](double x) {
        return f.type == records::Type::F32 ? json_float(static_cast<float>(x))
                                            : std::to_string(static_cast<long long>(x));
    };
    if (f.count == 1) return one(v.numbers.at(0));
    const std::size_t n = v.numbers.size();
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += one(v.numbers[i]);
    }
    return s + "]";
}

void shown_values(const std::vector<blobs::Value>& values, const std::string& group, std::string& out) {
    for (const blobs::Value& v : values) {
        if (!v.def->label) continue;
        JsonObject o;
        o.str("group", group).str("name", v.def->name).str("label", v.def->label).str("unit", v.def->unit);
        o.raw("value", value_json(v)).num("decimals", v.def->decimals);
        // A stamp of the plant's clock as every time on the page is shown.
        if (v.def->type == records::Type::Stamp) o.str("value_local", site_stamp_text(v.text));
        if (out.size() > 1) out += ',';
        out += o.text();
    }
}

const records::AlarmSeverities kDefaultSeverities;

std::string alarm_json(const AlarmTracker::Active& a, const records::AlarmSeverities& severities) {
    JsonObject o;
    o.num("kind", a.kind).str("key", a.key).str("alarm_id", a.alarmId).str("name", a.name);
    const records::Severity s = severities.of(a.deviceType, a.key);
    o.str("severity", records::severity_text(s)).num("severity_rank", static_cast<int>(s));
    if (const records::AlarmEntry* e = records::find_alarm(a.deviceType, a.key)) o.str("name_en", e->nameEn);
    o.str("text", a.text);
    o.str("raised", utc_time_text(a.raisedMs))
        .num("raised_ms", a.raisedMs)
        .str("raised_local", site_time_text(a.raisedMs));
    return o.text();
}

}  // namespace

void StatusBoard::PlantState::devicesJson(Clock::time_point now, const records::AlarmSeverities* severities,
                                          std::string& out) const {
    out += '[';
    bool first = true;
    for (const Device& d : devices) {
        JsonObject o;
        o.str("type", d.type).num("device", d.id);
        const bool has = !d.bytes.empty();
        const bool stale = !has || now - d.updated >= std::chrono::seconds(kStaleAfterS);
        std::string values = "[", fields = "null";
        if (has) {
            blobs::Decoded decoded;
            std::string error;
            if (blobs::decode(d.dataId, d.bytes.data(), d.bytes.size(), decoded, error)) {
                shown_values(decoded.header, "", values);
                for (std::size_t k = 0; k < decoded.units.size(); ++k)
                    shown_values(decoded.units[k], std::string(decoded.record->unitLabel) + " " + std::to_string(k + 1),
                                 values);
                fields = blobs::to_json(decoded);
            }
            o.num("data_id", d.dataId).str("updated", utc_time_text(d.updatedMs)).num("updated_ms", d.updatedMs);
            o.str("updated_local", site_time_text(d.updatedMs));
            o.raw("age_s", seconds(now - d.updated));
        }
        values += "]";
        std::string alarms = "[";
        for (const AlarmTracker::Active& a : d.alarms) {
            if (alarms.size() > 1) alarms += ',';
            alarms += alarm_json(a, severities ? *severities : kDefaultSeverities);
        }
        alarms += "]";
        o.flag("stale", stale).raw("values", values).raw("fields", fields).raw("alarms", alarms);
        if (!first) out += ',';
        first = false;
        out += o.text();
    }
    out += ']';
}

void StatusBoard::PlantState::describeState(Clock::time_point now, std::string& state, std::string& text) const {
    const auto sinceComplete = now - (anyComplete ? complete : started);
    if (anyRound && roundResult != "complete" && roundResult != "stopped") {
        state = "failing";
        text = "The line is failing: " + (lineText.empty() ? "round " + roundResult : lineText) + " (" +
               std::to_string(failedInARow) + (failedInARow == 1 ? " round" : " rounds") + " failed in a row)";
    } else if (sinceComplete >= std::chrono::seconds(kStaleAfterS)) {
        state = "stale";
        text = anyComplete ? "Stale: no complete round for " + seconds(sinceComplete) + " s"
                           : "Stale: no complete round since zemp-host started, " + seconds(sinceComplete) + " s ago";
    } else if (!anyComplete) {
        state = "waiting";
        text = "Waiting for the first complete round";
    } else {
        state = "ok";
        text = "Rounds complete";
    }
}

namespace {

// `o`'s text without its closing brace, added to `out`: the member that
// follows is written straight into `out` and the brace after it.
void append_open(std::string& out, const JsonObject& o) {
    out += o.text();
    out.pop_back();
}

}  // namespace

void StatusBoard::plantJson(const PlantState& p, Clock::time_point now, const records::AlarmSeverities* severities,
                            std::string& out) const {
    std::string state, text;
    p.describeState(now, state, text);
    JsonObject o;
    o.str("name", p.name)
        .real("interval_s", static_cast<float>(p.intervalS))
        .str("state", state)
        .str("state_text", text);
    if (p.anyComplete)
        o.str("last_complete_round", utc_time_text(p.completeMs))
            .num("last_complete_round_ms", p.completeMs)
            .str("last_complete_round_local", site_time_text(p.completeMs));
    else
        o.raw("last_complete_round", "null").raw("last_complete_round_ms", "null");
    if (p.anyRound) {
        JsonObject r;
        r.num("n", p.roundN).str("result", p.roundResult).str("time", utc_time_text(p.roundMs));
        r.str("time_local", site_time_text(p.roundMs));
        o.raw("last_round", r.text());
    } else {
        o.raw("last_round", "null");
    }
    o.num("failed_rounds", p.failedInARow);
    if (!p.lineWhat.empty()) {
        JsonObject e;
        e.str("what", p.lineWhat).str("text", p.lineText);
        o.raw("line_error", e.text());
    } else {
        o.raw("line_error", "null");
    }
    if (health_) {
        if (const std::optional<PlantHealth> h = health_->plant(p.name)) {
            JsonObject counts;
            for (const records::Severity s : records::kSeverities)
                counts.num(records::severity_text(s), h->alarmsOf(s));
            o.str("worst", worst_state(*h)).num("worst_rank", worst_rank(*h)).raw("alarm_counts", counts.text());
        }
    }
    o.raw("devices", "");
    append_open(out, o);
    p.devicesJson(now, severities, out);
    out += '}';
}

std::string StatusBoard::json() const {
    std::vector<std::shared_ptr<const Plant>> list;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        list.assign(plants_.begin(), plants_.end());
    }
    const Clock::time_point now = now_();
    const std::int64_t wallNow = wall_();
    // One table for the whole answer, whatever a reload sets meanwhile.
    const SeverityTable::Table severities = health_ ? health_->severities() : nullptr;
    // The page reads again at the plants' pace, between 1 and 10 s (a plant's
    // interval is set when it is added and stays).
    double fastest = 10;
    for (const auto& plant : list) {
        std::lock_guard<std::mutex> lock(plant->mutex);
        fastest = std::min(fastest, std::max(1.0, plant->state.intervalS));
    }
    // The page is written into one string, reserved at the last page's size
    // (and the line end the answer adds): hundreds of plants make megabytes,
    // which are not copied from one string into the next.
    std::string out;
    const std::size_t last = lastSize_.load(std::memory_order_relaxed);
    out.reserve(last + last / 16 + 2);
    {
        JsonObject o;
        o.str("site", site_)
            .str("time", utc_time_text(wallNow))
            .num("time_ms", wallNow)
            .num("stale_after_s", kStaleAfterS);
        // The site's own time and offset, for the pages to show every time in.
        o.str("time_local", site_time_text(wallNow)).num("utc_offset_s", utc_offset_s(wallNow / 1000));
        o.num("refresh_s", static_cast<long long>(fastest)).raw("plants", "");
        append_open(out, o);
    }
    out += '[';
    bool first = true;
    PlantState p;
    for (const auto& plant : list) {
        {
            std::lock_guard<std::mutex> lock(plant->mutex);
            p = plant->state;
        }
        if (renderHook_) renderHook_(p.name);
        if (!first) out += ',';
        first = false;
        plantJson(p, now, severities.get(), out);
    }
    p = PlantState();
    out += "]}";
    lastSize_.store(out.size(), std::memory_order_relaxed);
    return out;
}

}  // namespace hostapp
