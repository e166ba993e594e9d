/*
 * Writes the host's events in two forms. The JSON sink turns each event into one line at once,
 * starting from a common head. The human sink prints frames, values and messages as they come, but
 * gathers blobs and alarms per device and prints them as one block when a round completes. Both
 * assemble their text first and hold a mutex for the write, so output from several plants stays
 * whole. The code names and the diagnosis text near the top are plain helpers.
 */
#include "hostapp/events/event_sinks.h"

#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "records/alarm_catalogue.h"
#include "records/blob_fields.h"
#include "kit/json_line.h"
#include "line/line_diagnostics.h"

namespace hostapp {

std::string machine_name() {
    // Zeroed and filled to one byte less than its size, so the name is terminated even if
    // gethostname() cuts it short. A failure or an empty name gives "localhost".
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

const char* cid1_name(int cid1) {
    switch (cid1) {
        case 0x40: return "AC distribution";
        case 0x41: return "rectifier modules";
        case 0x42: return "DC distribution";
        default: return "unknown part";
    }
}

namespace {

std::string hex_byte(int v) {
    const auto b = static_cast<std::uint8_t>(v);
    return frame::to_hex(&b, 1, true);
}

}  // namespace

// Only "timeout" and "stalled" get a composed sentence with the command and the detail. Any other
// error is told by its text, or by its kind when it has none.
std::string diagnosis_of(const ErrorReport& e) {
    if (e.what != "timeout" && e.what != "stalled") return e.text.empty() ? e.what : e.text;
    std::string s = e.what == "timeout" ? "no answer" : "answer not taken";
    // A negative cid1 means that no command is known, and the part naming it is left out.
    if (e.cid1 >= 0) s += " to " + hex_byte(e.cid1) + "/" + hex_byte(e.cid2);
    if (!e.text.empty()) s += ": " + e.text;
    return s;
}

const char* cid2_name(int cid2) {
    switch (cid2) {
        case 0x41: return "analog values, floating point";
        case 0x42: return "analog values, fixed point";
        case 0x43: return "switch status";
        case 0x44: return "alarm status";
        case 0x46: return "parameters, floating point";
        case 0x47: return "parameters, fixed point";
        case 0x51: return "identification";
        default: return "unknown command";
    }
}

const char* rtn_name(int rtn) {
    switch (rtn) {
        case 0x00: return "normal";
        case 0x01: return "version error";
        case 0x02: return "CHKSUM error";
        case 0x03: return "LCHKSUM error";
        case 0x04: return "invalid CID2";
        case 0x05: return "command format error";
        case 0x06: return "invalid data";
        default: return "the unit's own code";
    }
}

namespace {

// Masked to one byte, so the result has two digits for any int: 0x41 gives "41" and -1 gives "FF".
std::string hex2(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

std::string lower_hex(const unsigned char* bytes, unsigned length) { return frame::to_hex(bytes, length, false); }

// The decoded record, when the layout of the data id is known and the length fits.
std::string fields_json(int dataId, const unsigned char* bytes, unsigned length) {
    blobs::Decoded d;
    std::string why;
    // The reason is dropped here: callers take the empty string to mean that there are no fields
    // to show.
    if (!blobs::decode(dataId, bytes, length, d, why)) return std::string();
    return blobs::to_json(d);
}

// The site's severity of an alarm, else the catalogue's.
records::Severity severity_of(const SeverityTable* site, const std::string& type, const std::string& key) {
    // The table is asked at each call, so severities that change while the host runs show in the
    // next event.
    return site ? site->now()->of(type, key) : records::default_severity(type, key);
}

}  // namespace

std::string describe_frame(bool outgoing, const std::string& chars, const frame::Frame& f) {
    std::string s = outgoing ? "-> " : "<- ";
    s += chars;
    s += "\n     VER " + hex2(f.ver) + "  ADR " + hex2(f.adr) + "  CID1 " + hex2(f.cid1) + " (" + cid1_name(f.cid1) +
         ")";
    // The same byte of a frame is the command in a request and the return code in an answer, so
    // the direction decides which names apply: 0x04 sent is an unknown command, 0x04 received is
    // "invalid CID2".
    if (outgoing)
        s += "  CID2 " + hex2(f.cid2) + " (" + cid2_name(f.cid2) + ")";
    else
        s += "  RTN " + hex2(f.cid2) + " (" + rtn_name(f.cid2) + ")";
    s += "  INFO " + std::to_string(f.info.size()) + " bytes";
    if (!f.info.empty()) s += ": " + frame::to_hex(f.info.data(), f.info.size(), true);
    return s;
}

// ---- JSON lines ----

JsonObject JsonSink::head(const char* event) const {
    // Every JSON event starts here, which keeps "event", "plant", "site" and "time" in the same
    // order. Callers append their own members and pass the text to line().
    JsonObject o;
    o.str("event", event);
    if (!plant_.empty()) o.str("plant", plant_);
    o.str("site", site_).str("time", utc_time_text(now_()));
    return o;
}

void JsonSink::line(const std::string& json) {
    // One write of the whole line: the sinks of other plants write to the same
    // stream, each line whole.
    const std::string text = json + "\n";
    // Taken once the text is complete, so other plants wait only for the write and the flush. The
    // flush lets a reader of a pipe see each event at once.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void JsonSink::frame(bool outgoing, const std::string& chars, const frame::Frame& f) {
    JsonObject o = head(outgoing ? "tx" : "rx");
    // The byte is written as "cid2" for a request and as "rtn" for an answer.
    o.num("cid1", f.cid1).num(outgoing ? "cid2" : "rtn", f.cid2);
    o.str("info", frame::to_hex(f.info.data(), f.info.size(), false)).str("frame", chars);
    line(o.text());
}

void JsonSink::publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) {
    JsonObject o = head("publish");
    o.num("data_id", dataId).num("device", device.DataId()).str("type", device.DeviceType());
    o.num("length", length).str("hex", lower_hex(bytes, length));
    // The hex text is written in any case; "fields" is added only when the blob can be decoded,
    // and goes in raw because it is JSON already.
    const std::string fields = fields_json(dataId, bytes, length);
    if (!fields.empty()) o.raw("fields", fields);
    line(o.text());
}

// Written for every report, active or not, in every round; alarmChange() writes only the
// transitions. The severity is looked up here, while a change arrives with its own.
void JsonSink::alarm(const QORVDevice& device, const AlarmReport& r) {
    JsonObject o = head("alarm");
    o.num("device", device.DataId()).num("kind", r.kind).str("key", r.key);
    o.str("alarm_id", r.alarmId).str("name", r.name);
    o.str("severity", records::severity_text(severity_of(severities_, device.DeviceType(), r.key)));
    if (const records::AlarmEntry* e = records::find_alarm(device.DeviceType(), r.key)) o.str("name_en", e->nameEn);
    o.str("text", r.text).flag("active", r.active).num("seq", r.sequence);
    line(o.text());
}

void JsonSink::alarmChange(const AlarmChange& c) {
    JsonObject o = head("alarm_change");
    // A plant's name is the stream's to add, as for every event.
    add_alarm_change(o, c, false);
    line(o.text());
}

void JsonSink::log(long device, const std::string& format, const std::string& text) {
    JsonObject o = head("log");
    o.num("device", device).str("format", format).str("text", text);
    // The hint is a member of its own, so the logged text stays as it was given.
    const std::string hint = count_hint(format, text);
    if (!hint.empty()) o.str("hint", hint);
    line(o.text());
}

void JsonSink::history(unsigned device, int dataId, const unsigned char* bytes, unsigned length) {
    JsonObject o = head("history");
    o.num("data_id", dataId).num("device", device).num("length", length);
    o.str("hex", lower_hex(bytes, length));
    line(o.text());
}

void JsonSink::value(const QORVDevice& device, const std::string& key, float value) {
    JsonObject o = head("value");
    o.num("device", device.DataId()).str("key", key).real("value", value);
    line(o.text());
}

void JsonSink::valueError(const QORVDevice& device, const std::string& key, const std::string& text) {
    // A failed value uses the same event name as a good one; a reader tells them apart by "error"
    // standing in place of "value".
    JsonObject o = head("value");
    o.num("device", device.DataId()).str("key", key).str("error", text);
    line(o.text());
}

void JsonSink::restore(const QORVDevice& device, unsigned length, bool ok) {
    JsonObject o = head("restore");
    o.num("device", device.DataId()).num("length", length).flag("ok", ok);
    line(o.text());
}

void JsonSink::round(const RoundReport& r) {
    JsonObject o = head("round");
    o.num("n", r.n).str("result", r.result).num("requests", r.requests).num("ms", r.ms);
    line(o.text());
}

void JsonSink::error(const ErrorReport& r) {
    JsonObject o = head("error");
    o.str("what", r.what);
    // Negative numbers and empty strings mean not known and are left out, so a member that is
    // present carries real data, zero included: an rtn of 0 is written.
    if (r.cid1 >= 0) o.num("cid1", r.cid1);
    if (r.cid2 >= 0) o.num("cid2", r.cid2);
    if (r.rtn >= 0) o.num("rtn", r.rtn);
    if (!r.text.empty()) o.str("text", r.text);
    if (!r.cause.empty()) o.str("cause", r.cause);
    if (!r.bytes.empty()) o.str("bytes", r.bytes);
    if (r.address >= 0) o.num("address", r.address);
    // One failed round is the plain case; the count appears from the second in a row.
    if (r.failedRounds > 1) o.num("failed_rounds", r.failedRounds);
    line(o.text());
}

void JsonSink::notice(const std::string& what, const std::string& text) {
    JsonObject o = head("notice");
    o.str("what", what).str("text", text);
    line(o.text());
}

// ---- for a person ----

void HumanSink::print(std::FILE* f, const std::string& text) {
    // One write per block, so that the blocks of several plants never mix.
    const std::string whole = text + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(whole.data(), 1, whole.size(), f);
    std::fflush(f);
}

void HumanSink::printErr(journal::Priority priority, const std::string& text) {
    // The same mutex as in print(), so an error line does not land in the middle of a block when
    // both streams reach one terminal.
    std::lock_guard<std::mutex> lock(mutex_);
    journal::write_line(err_, priority, text);
}

void HumanSink::reconfigured() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the blobs, the alarms and any cleared lines not yet printed. view() creates the
    // devices again as their next events arrive.
    devices_.clear();
}

// Finds a device by type and id together, or adds it at the end, so a round lists devices in the
// order they were first seen. Callers use the reference at once, before another call can add an
// entry.
HumanSink::DeviceView& HumanSink::view(const QORVDevice& device) {
    for (DeviceView& v : devices_)
        if (v.id == device.DataId() && v.type == device.DeviceType()) return v;
    devices_.push_back(DeviceView{});
    devices_.back().type = device.DeviceType();
    devices_.back().id = device.DataId();
    return devices_.back();
}

void HumanSink::frame(bool outgoing, const std::string& chars, const frame::Frame& f) {
    if (trace_) print(out_, tag_ + describe_frame(outgoing, chars, f));
}

void HumanSink::publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) {
    // Nothing is printed yet: round() shows the blob. The bytes are copied because they are needed
    // after this call returns, and a later blob of the same device replaces this one.
    DeviceView& v = view(device);
    v.dataId = dataId;
    v.blob.assign(bytes, bytes + length);
}

void HumanSink::alarm(const QORVDevice& device, const AlarmReport& r) {
    DeviceView& v = view(device);
    // Alarms are told apart by key, id and text together. The separate list of ids keeps the order
    // of first sight, which the map does not promise to follow.
    const std::string id = r.key + "|" + r.alarmId + "|" + r.text;
    auto it = v.alarms.find(id);
    if (it == v.alarms.end()) {
        v.alarmOrder.push_back(id);
        it = v.alarms.emplace(id, Alarm{}).first;
    }
    // Replaced on every report, so the name, the state and the severity are those of the latest
    // one.
    it->second = Alarm{r.name, r.text, r.active, severity_of(severities_, device.DeviceType(), r.key)};
}

void HumanSink::alarmChange(const AlarmChange& c) {
    if (c.raised) return;  // the table lists what is active
    // Only devices already in view are searched; a change for another device adds nothing. The
    // text is left off when it merely repeats the name.
    for (DeviceView& v : devices_)
        if (v.id == c.device && v.type == c.deviceType)
            v.cleared.push_back(c.text == c.name ? c.name : c.name + ": " + c.text);
}

// No value tells the caller to print nothing; otherwise the returned note is appended to the
// message. The key is the message itself, so any difference in wording makes it a separate
// message.
std::optional<std::string> HumanSink::repeat(const std::string& key) {
    std::lock_guard<std::mutex> lock(repeatMutex_);
    return repeats_.pass(key, now_());
}

void HumanSink::log(long, const std::string& format, const std::string& text) {
    // A count the configuration disagrees with is said in the configuration's words.
    const std::string hint = count_hint(format, text);
    const std::string line = tag_ + (hint.empty() ? text : text + " (" + hint + ")");
    if (const auto note = repeat(line)) printErr(journal::Priority::Warning, line + *note);
}

void HumanSink::value(const QORVDevice& device, const std::string& key, float value) {
    char b[64];
    // %g keeps six significant digits: 53.456789 prints as 53.4568.
    std::snprintf(b, sizeof b, "%g", static_cast<double>(value));
    print(out_, "  " + tag_ + device.DeviceType() + " " + std::to_string(device.DataId()) + "  " + key + " = " + b);
}

void HumanSink::valueError(const QORVDevice& device, const std::string& key, const std::string& text) {
    print(out_, "  " + tag_ + device.DeviceType() + " " + std::to_string(device.DataId()) + "  " + key + ": " + text);
}

void HumanSink::restore(const QORVDevice& device, unsigned length, bool ok) {
    print(out_, tag_ + "restored " + device.DeviceType() + " " + std::to_string(device.DataId()) + " from history (" +
                    std::to_string(length) + " bytes): " + (ok ? "taken" : "refused"));
}

void HumanSink::round(const RoundReport& r) {
    std::string s = tag_ + "round " + std::to_string(r.n) + ": " + r.result + ", " + std::to_string(r.requests) +
                    " requests, " + std::to_string(r.ms) + " ms";
    // A round that did not complete prints its summary line at most, and only when it is marked as
    // reported. The devices are left as they are, so cleared alarms wait for the next complete
    // round.
    if (r.result != "complete") {
        if (r.reported) print(out_, s);
        return;
    }
    for (DeviceView& v : devices_) {
        s += "\n  " + v.type + " " + std::to_string(v.id);
        blobs::Decoded d;
        std::string why;
        // A blob that cannot be decoded still gets its line, with its size and the reason. This
        // also covers a device that has sent alarms but no blob.
        if (!blobs::decode(v.dataId, v.blob.data(), v.blob.size(), d, why)) {
            s += "  " + std::to_string(v.blob.size()) + " bytes (" + why + ")";
        } else {
            const std::string head = blobs::table_line(d.header);
            if (!head.empty()) s += "  " + head;
            for (std::size_t k = 0; k < d.units.size(); ++k)
                s += "\n    " + std::string(d.record->unitLabel) + " " + std::to_string(k + 1) + "  " +
                     blobs::table_line(d.units[k]);
        }
        for (const std::string& id : v.alarmOrder) {
            const Alarm& a = v.alarms.at(id);
            if (!a.active) continue;
            // The severity padded to the longest word's width, the names aligned.
            std::string severity = records::severity_text(a.severity);
            // "major" gets three spaces to reach eight characters; a word longer than eight would
            // be cut.
            severity.resize(8, ' ');
            s += "\n    alarm  " + severity + "  " + a.name;
            if (a.text != a.name) s += ": " + a.text;
        }
        for (const std::string& c : v.cleared) s += "\n    cleared  " + c;
        // Emptied once listed, so each clearing is printed a single time.
        v.cleared.clear();
    }
    print(out_, s);
}

void HumanSink::error(const ErrorReport& r) {
    std::string s = "zemp-host: " + tag_;
    if (r.what == "timeout" || r.what == "stalled") {
        s += r.what == "timeout" ? "no answer" : "answer not taken";
        // For example, a timeout on cid1 0x41 and cid2 0x42 reads "no answer to 41/42 (rectifier
        // modules, analog values, fixed point)".
        if (r.cid1 >= 0)
            s += " to " + hex2(r.cid1) + "/" + hex2(r.cid2) + " (" + cid1_name(r.cid1) + ", " + cid2_name(r.cid2) + ")";
        if (!r.text.empty()) s += ": " + r.text;
    } else if (r.what == "rtn") {
        s += "the unit answered " + hex2(r.cid1) + " with RTN " + hex2(r.rtn) + " (" + rtn_name(r.rtn) + ")";
    } else if (r.what == "frame") {
        s += "frame dropped: " + r.text;
    } else {
        s += r.text.empty() ? r.what : r.text;
    }
    // Asked before the count of failed rounds is added. That count grows from round to round, and
    // with it in the key every repetition would pass as a new message.
    const auto note = repeat(s);
    if (!note) return;
    if (r.failedRounds > 1) s += " (" + std::to_string(r.failedRounds) + " failed rounds in a row)";
    printErr(journal::Priority::Error, s + *note);
}

void HumanSink::notice(const std::string&, const std::string& text) {
    // Notices skip the check for repetition, so each one is printed.
    printErr(journal::Priority::Notice, "zemp-host: " + tag_ + text);
}

}  // namespace hostapp
