/*
 * Answers the control socket's questions from a status board of its own, which the plants' events
 * fill through the sinks plant() hands out. The questions that list things render that board to
 * JSON, parse it back into snapshot_ and build their rows from it. get() instead posts a task to
 * the plant's own thread and waits a bounded time for the answer. The functions at the end check
 * the configured value, put it into the settings, and make the export when a socket path is set.
 */
#include "hostapp/export/control/control_export.h"

#include <csignal>
#include <future>
#include <sstream>

#include <unistd.h>

#include <json/reader.h>

#include "ctl/ctl_server.h"
#include "hostapp/export/web/status_board.h"
#include "hostapp/events/plant_queries.h"
#include "records/alarm_catalogue.h"

namespace hostapp {

namespace {

// What the plants report, read from the status board they tell.
class ControlExport : public Export, public CtlProvider {
public:
    explicit ControlExport(const ExportContext& c)
        : settings_(c.settings), queries_(c.queries), health_(c.health), board_(c.site, c.clock) {
        board_.setHealth(c.health);
    }
    // Stopped here because members go in reverse order: snapshot_ would be destroyed before
    // server_, while a question might still be reading it.
    ~ControlExport() override { server_.stop(); }

    bool prepare(std::string& error) override {
        CtlServerOptions o;
        o.path = settings_.controlSocket;
        o.group = settings_.controlGroup;
        if (!server_.start(o, *this, error)) {
            // start() has left its reason in `error`; the right side is built first, so the reason
            // survives behind the path.
            error = "control socket " + o.path + ": " + error;
            return false;
        }
        return true;
    }
    EventSink* plant(const std::string& name, double intervalS, AlarmTracker& tracker) override {
        return &board_.plant(name, intervalS, tracker);
    }
    void stop(std::chrono::milliseconds) override { server_.stop(); }

    // CtlProvider, on the socket's thread.
    CtlReply status() override {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& p : now()) {
            Json::Value row;
            row["plant"] = p["name"];
            row["state"] = p["state"];
            row["text"] = p["state_text"];
            // Null while last_round is no object: jsoncpp refuses to index a string or number by
            // name.
            row["round"] = p["last_round"].isObject() ? p["last_round"]["n"] : Json::Value();
            row["last_complete_round"] = p["last_complete_round"];
            row["failed_rounds"] = p["failed_rounds"];
            // The plant's worst state and its alarms by severity, as the health model has them.
            if (p.isMember("worst")) row["worst"] = p["worst"];
            if (p.isMember("alarm_counts")) row["alarm_counts"] = p["alarm_counts"];
            // Added up from the devices' own lists: one device with 2 alarms and another with 3
            // give 5.
            Json::UInt alarms = 0;
            for (const Json::Value& d : p["devices"]) alarms += d["alarms"].size();
            row["alarms"] = alarms;
            out.append(row);
        }
        return CtlReply::success(out);
    }
    CtlReply plants() override {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& p : now())
            for (const Json::Value& d : p["devices"]) {
                Json::Value row;
                row["plant"] = p["name"];
                row["device"] = deviceName(d);
                // A device without the member still gets the key, as null, so that the rows keep
                // one shape.
                row["updated"] = d.isMember("updated") ? d["updated"] : Json::Value();
                row["stale"] = d["stale"];
                out.append(row);
            }
        return CtlReply::success(out);
    }
    CtlReply alarms(const std::string& lowest) override {
        std::optional<records::Severity> floor;
        // An empty name leaves `floor` unset, which lists alarms of every severity; an unknown
        // name is refused instead of being taken for no limit.
        if (!lowest.empty()) {
            floor = records::severity_named(lowest);
            if (!floor)
                return CtlReply::refused("unknown severity \"" + lowest + "\" (critical, major, minor, warning)");
        }
        Json::Value out(Json::arrayValue);
        for (const Json::Value& p : now())
            for (const Json::Value& d : p["devices"])
                for (const Json::Value& a : d["alarms"]) {
                    const std::string type = d["type"].asString(), key = a["key"].asString();
                    // Looked up at each question and not kept with the alarm, so an alarm raised
                    // before a reload is told with the severity in use now.
                    const records::Severity s =
                        health_ ? health_->severity(type, key) : records::default_severity(type, key);
                    // Drops alarms milder than the one asked for: with "major" as the floor, a
                    // minor alarm is left out and a critical one stays.
                    if (floor && records::worse(*floor, s)) continue;
                    const records::AlarmEntry* entry = records::find_alarm(type, key);
                    Json::Value row;
                    row["plant"] = p["name"];
                    row["device"] = deviceName(d);
                    row["key"] = key;
                    row["name"] = a["name"];
                    row["severity"] = records::severity_text(s);
                    row["alarm_id"] = a["alarm_id"];
                    // An alarm the catalogue does not have falls back to the name the board gives
                    // it.
                    row["name_en"] = entry ? Json::Value(entry->nameEn) : a["name"];
                    row["text"] = a["text"];
                    row["raised"] = a["raised"];
                    out.append(row);
                }
        return CtlReply::success(out);
    }
    CtlReply values(const std::string& plant, const std::string& device) override {
        const Json::Value* p = plantOf(plant);
        if (!p) return CtlReply::refused("no plant \"" + plant + "\"");
        Json::Value out(Json::arrayValue);
        // With no device asked for, nothing can be missing: a plant without devices then gives an
        // empty list, not a refusal.
        bool found = device.empty();
        for (const Json::Value& d : (*p)["devices"]) {
            if (!device.empty() && !control_device_matches(device, d["type"].asString(), d["device"].asUInt()))
                continue;
            found = true;
            for (const Json::Value& v : d["values"]) {
                Json::Value row;
                row["device"] = deviceName(d);
                row["name"] = v["group"].asString().empty()
                                  ? v["label"]
                                  : Json::Value(v["group"].asString() + " " + v["label"].asString());
                row["key"] = v["name"];
                row["value"] = v["value"];
                row["unit"] = v["unit"];
                out.append(row);
            }
        }
        if (!found) return CtlReply::refused("plant \"" + plant + "\" has no device \"" + device + "\"");
        return CtlReply::success(out);
    }
    CtlReply get(const std::string& plant, const std::string& device, const std::string& key) override {
        const Json::Value* known = plantOf(plant);
        if (!known) return CtlReply::refused("no plant \"" + plant + "\"");
        // Looked up by the board's name, not the asked one: plantOf() takes any name for a lone
        // unnamed plant, and the queue would not be found under that.
        PlantQueries* q = queries_ ? queries_->find((*known)["name"].asString()) : nullptr;
        if (!q) return CtlReply::refused("plant \"" + plant + "\" is not polled");
        // Shared, because this call may give up while the task still waits in the queue; the task
        // then sets a promise nobody reads. A std::function also needs captures it can copy, which
        // a bare promise is not. The names are captured by value for the same reason.
        auto answer = std::make_shared<std::promise<CtlReply>>();
        std::future<CtlReply> reply = answer->get_future();
        const bool posted = q->post([answer, plant, device, key](const PlantQueries::Devices& children) {
            for (const auto& child : children) {
                // The first match answers: asked for "21", two devices of different types with id
                // 21 give only the earlier one's value, whereas values() lists both.
                if (!child || !control_device_matches(device, child->DeviceType(), child->DataId())) continue;
                try {
                    Json::Value r;
                    r["plant"] = plant;
                    r["device"] = control_device_name(child->DeviceType(), child->DataId());
                    r["key"] = key;
                    r["value"] = static_cast<double>(child->Get_Value(child->DataId(), key));
                    answer->set_value(CtlReply::success(r));
                } catch (const std::exception& e) {
                    // Let out, the exception would pass through runWaiting() into the plant's loop
                    // and drop the tasks taken out of the queue with this one.
                    answer->set_value(CtlReply::refused(e.what()));
                }
                return;
            }
            answer->set_value(CtlReply::refused("plant \"" + plant + "\" has no device \"" + device + "\""));
        });
        if (!posted) return CtlReply::refused("plant \"" + plant + "\" has too many questions waiting; ask again");
        // Giving up does not take the task back: it still runs later and keeps its place among the
        // waiting questions until then.
        if (reply.wait_for(kControlGetBound) != std::future_status::ready)
            return CtlReply::refused("plant \"" + plant + "\" did not answer within " +
                                     std::to_string(kControlGetBound.count() / 1000) + " s (a round is running long)");
        return reply.get();
    }
    CtlReply reload() override {
        // As SIGHUP: the main thread reads the configuration again.
        ::kill(::getpid(), SIGHUP);
        // Sent without waiting for the reload, so it tells nothing of how the reload went.
        return CtlReply::success("reload requested");
    }

private:
    // The plants as the board shows them now, kept until the next question.
    const Json::Value& now() {
        // Replaces the whole document, so every reference or pointer taken from an earlier call is
        // dead after this one. No lock guards it: only the socket's thread may come here.
        snapshot_ = Json::Value(Json::objectValue);
        std::istringstream in(board_.json());
        std::string errors;
        Json::parseFromStream(Json::CharReaderBuilder(), in, &snapshot_, &errors);
        return snapshot_["plants"];
    }
    // The pointer leads into snapshot_ and is good until the next now(); a caller must finish with
    // it before asking again. Null when no name matches, unless the board has a single, unnamed
    // plant.
    const Json::Value* plantOf(const std::string& name) {
        const Json::Value& plants = now();
        for (const Json::Value& p : plants)
            if (p["name"].asString() == name) return &p;
        // A process of one plant without a name: whatever name is asked.
        if (plants.size() == 1 && plants[0]["name"].asString().empty()) return &plants[0];
        return nullptr;
    }
    static std::string deviceName(const Json::Value& d) {
        return control_device_name(d["type"].asString(), d["device"].asUInt());
    }

    // A copy, as the context holds only a reference. The two pointers below are borrowed and may
    // be null, which get() and alarms() allow for.
    NorthboundSettings settings_;
    PlantQueryBoard* queries_;
    const HealthBoard* health_;  // the plants' health: their worst state, their alarms' severities
    StatusBoard board_;
    CtlServer server_;
    Json::Value snapshot_;
};

}  // namespace

std::string control_device_name(const std::string& type, unsigned id) { return type + "/" + std::to_string(id); }

// Compared as text, not as numbers: for type "zemp-dc" and id 21, both "zemp-dc/21" and "21"
// match, but "021" does not.
bool control_device_matches(const std::string& asked, const std::string& type, unsigned id) {
    return asked == control_device_name(type, id) || asked == std::to_string(id);
}

settings::NodePtr control_socket_schema() {
    settings::ObjectPtr o = settings::object();
    o->key("path", settings::text(1, 107), settings::Required, "the socket's path, e.g. /run/zemp/site.sock")
        .key("group", settings::text(1, 64));
    // Only the plain form may be empty, to ask for no socket; the object form above needs a path
    // of at least one character.
    const settings::NodePtr path = settings::text(0, 107);
    return settings::custom(
        "a socket's path (at most 107 bytes; \"\" for none), or an object with \"path\" and \"group\"",
        [o, path](const Json::Value& v, const std::string& at, std::vector<settings::Fault>& faults) {
            if (v.isObject()) {
                o->check(v, at, faults);
                return true;
            }
            // A plain value's faults stay in `own` and only turn the result false, while an object
            // reports its own through `faults` and returns true even when it has some.
            std::vector<settings::Fault> own;
            path->check(v, at, own);
            return own.empty();
        });
}

void apply_control_socket(const Json::Value& v, NorthboundSettings& out) {
    if (v.isString()) {
        out.controlSocket = v.asString();
        // Cleared so that a group set earlier does not outlive a value that names none.
        out.controlGroup.clear();
        return;
    }
    // Anything but a string is read as an object here, so the value must have passed the schema
    // first.
    out.controlSocket = v["path"].asString();
    out.controlGroup = v["group"].isString() ? v["group"].asString() : std::string();
}

// The site goes unused, but the parameter stays so that the function fits ExportKind::checkLine.
std::string control_check_line(const NorthboundSettings& s, const std::string&) {
    if (s.controlSocket.empty()) return std::string();
    return "  control socket    " + s.controlSocket +
           (s.controlGroup.empty() ? std::string(", for zemp-host's own group") : ", for group " + s.controlGroup) +
           "\n";
}

std::unique_ptr<Export> make_control_export(const ExportContext& context) {
    if (context.settings.controlSocket.empty()) return nullptr;
    return std::make_unique<ControlExport>(context);
}

}  // namespace hostapp
