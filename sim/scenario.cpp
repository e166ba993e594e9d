#include "sim/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "sim/encode.h"

namespace sim {

namespace {

const char* const kFaultNames[kFaultKinds] = {"bad_checksum", "cut_frame", "garbage", "silence",
                                              "wrong_cid1",   "rtn",       "count_change"};

// The longest INFO field a frame carries.
constexpr std::size_t kMaxInfo = 2047;

AcChannel ac_channel(double va, double vb, double vc, double f, double user) {
    AcChannel c;
    c.voltage_a = va;
    c.voltage_b = vb;
    c.voltage_c = vc;
    c.frequency = f;
    c.user_values = {user};
    c.user_alarms.assign(10, 0);
    return c;
}

RcModule rc_module(double current, double user) {
    RcModule m;
    m.current = current;
    m.user_values = {user};
    m.user_status = {0};
    m.user_alarms = {0, 0, 0};
    return m;
}

// Reads one JSON document into a Scenario, keeping the path of the key it is at
// so that an error names it.
class Reader {
public:
    std::string error;

    bool fail(const std::string& path, const std::string& what) {
        error = (path.empty() ? std::string("scenario") : path) + ": " + what;
        return false;
    }

    // v must be an object whose keys are all among `keys`.
    bool object(const Json::Value& v, const std::string& path, const std::set<std::string>& keys) {
        if (!v.isObject()) return fail(path, "must be an object");
        for (const std::string& k : v.getMemberNames())
            if (!keys.count(k)) return fail(join(path, k), "unknown key");
        return true;
    }

    static std::string join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }
    static std::string index(const std::string& path, unsigned i) {
        return path + "[" + std::to_string(i) + "]";
    }

    // An integer in [lo, hi]; a byte may also be written as a "0x.." text.
    bool integer(const Json::Value& v, const std::string& path, long long lo, long long hi, long long& out) {
        if (v.isString()) {
            const std::string t = v.asString();
            if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.size() <= 18) {
                std::size_t used = 0;
                try {
                    out = static_cast<long long>(std::stoull(t.substr(2), &used, 16));
                } catch (const std::exception&) {
                    used = 0;
                }
                if (used == t.size() - 2 && out >= lo && out <= hi) return true;
            }
            return fail(path, "must be a number from " + std::to_string(lo) + " to " + std::to_string(hi));
        }
        const bool inRange = v.isIntegral() && (v.isUInt64() ? v.asUInt64() <= static_cast<unsigned long long>(hi) &&
                                                                   static_cast<long long>(v.asUInt64()) >= lo
                                                             : v.asInt64() >= lo && v.asInt64() <= hi);
        if (!inRange)
            return fail(path, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        out = v.isUInt64() ? static_cast<long long>(v.asUInt64()) : v.asInt64();
        return true;
    }

    bool byte(const Json::Value& obj, const std::string& path, const char* key, std::uint8_t& out) {
        if (!obj.isMember(key)) return true;
        long long n = 0;
        if (!integer(obj[key], join(path, key), 0, 255, n)) return false;
        out = static_cast<std::uint8_t>(n);
        return true;
    }

    bool uint32(const Json::Value& obj, const std::string& path, const char* key, unsigned& out) {
        if (!obj.isMember(key)) return true;
        long long n = 0;
        if (!integer(obj[key], join(path, key), 0, 0xFFFFFFFFLL, n)) return false;
        out = static_cast<unsigned>(n);
        return true;
    }

    // An analog value: a number that the fixed-point encoding can carry with
    // `scale`, or null for "no value".
    bool number(const Json::Value& v, const std::string& path, double scale, double& out) {
        if (v.isNull()) {
            out = kNoValue;
            return true;
        }
        if (!v.isNumeric()) return fail(path, "must be a number or null");
        const double d = v.asDouble();
        if (!fixed_fits(d, scale)) {
            std::ostringstream s;
            s << "must lie from 0 to " << 65535 / scale << " (the plant sends it in two bytes)";
            return fail(path, s.str());
        }
        out = d;
        return true;
    }

    bool value(const Json::Value& obj, const std::string& path, const char* key, double scale, double& out) {
        if (!obj.isMember(key)) return true;
        return number(obj[key], join(path, key), scale, out);
    }

    bool values(const Json::Value& obj, const std::string& path, const char* key, double scale,
                std::vector<double>& out) {
        if (!obj.isMember(key)) return true;
        const Json::Value& v = obj[key];
        const std::string p = join(path, key);
        if (!v.isArray()) return fail(p, "must be a list");
        if (v.size() > 255) return fail(p, "has more than 255 entries");
        out.assign(v.size(), 0);
        for (Json::ArrayIndex i = 0; i < v.size(); ++i)
            if (!number(v[i], index(p, i), scale, out[i])) return false;
        return true;
    }

    bool states(const Json::Value& obj, const std::string& path, const char* key, std::vector<std::uint8_t>& out) {
        if (!obj.isMember(key)) return true;
        const Json::Value& v = obj[key];
        const std::string p = join(path, key);
        if (!v.isArray()) return fail(p, "must be a list");
        if (v.size() > 255) return fail(p, "has more than 255 entries");
        out.assign(v.size(), 0);
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            long long n = 0;
            if (!integer(v[i], index(p, i), 0, 255, n)) return false;
            out[i] = static_cast<std::uint8_t>(n);
        }
        return true;
    }

    template <std::size_t N>
    bool fixed_states(const Json::Value& obj, const std::string& path, const char* key,
                      std::array<std::uint8_t, N>& out) {
        if (!obj.isMember(key)) return true;
        std::vector<std::uint8_t> v;
        if (!states(obj, path, key, v)) return false;
        if (v.size() != N) return fail(join(path, key), "must have " + std::to_string(N) + " entries");
        std::copy(v.begin(), v.end(), out.begin());
        return true;
    }

    template <std::size_t N>
    bool fixed_values(const Json::Value& obj, const std::string& path, const char* key, double scale,
                      std::array<double, N>& out) {
        if (!obj.isMember(key)) return true;
        std::vector<double> v;
        if (!values(obj, path, key, scale, v)) return false;
        if (v.size() != N) return fail(join(path, key), "must have " + std::to_string(N) + " entries");
        std::copy(v.begin(), v.end(), out.begin());
        return true;
    }

    // A list of objects, each read by `one`.
    template <typename T, typename One>
    bool list(const Json::Value& obj, const std::string& path, const char* key, std::vector<T>& out, One one) {
        if (!obj.isMember(key)) return true;
        const Json::Value& v = obj[key];
        const std::string p = join(path, key);
        if (!v.isArray()) return fail(p, "must be a list");
        if (v.size() > 255) return fail(p, "has more than 255 entries");
        out.assign(v.size(), T{});
        for (Json::ArrayIndex i = 0; i < v.size(); ++i)
            if (!(this->*one)(v[i], index(p, i), out[i])) return false;
        return true;
    }

    bool channel(const Json::Value& v, const std::string& p, AcChannel& c) {
        return object(v, p,
                      {"voltage_a", "voltage_b", "voltage_c", "frequency", "user_values", "voltage_a_state",
                       "voltage_b_state", "voltage_c_state", "frequency_state", "extra_states", "user_alarms"}) &&
               value(v, p, "voltage_a", kScaleVoltage, c.voltage_a) &&
               value(v, p, "voltage_b", kScaleVoltage, c.voltage_b) &&
               value(v, p, "voltage_c", kScaleVoltage, c.voltage_c) &&
               value(v, p, "frequency", kScaleFrequency, c.frequency) &&
               values(v, p, "user_values", kScaleUser, c.user_values) &&
               byte(v, p, "voltage_a_state", c.voltage_a_state) && byte(v, p, "voltage_b_state", c.voltage_b_state) &&
               byte(v, p, "voltage_c_state", c.voltage_c_state) && byte(v, p, "frequency_state", c.frequency_state) &&
               states(v, p, "extra_states", c.extra_states) && states(v, p, "user_alarms", c.user_alarms);
    }

    bool ac_unit(const Json::Value& v, const std::string& p, AcUnit& u) {
        return object(v, p,
                      {"data_id", "channels", "current_a", "current_b", "current_c", "current_a_state",
                       "current_b_state", "current_c_state", "breakers", "user_switches"}) &&
               uint32(v, p, "data_id", u.data_id) && list(v, p, "channels", u.channels, &Reader::channel) &&
               value(v, p, "current_a", kScaleAcCurrent, u.current_a) &&
               value(v, p, "current_b", kScaleAcCurrent, u.current_b) &&
               value(v, p, "current_c", kScaleAcCurrent, u.current_c) &&
               byte(v, p, "current_a_state", u.current_a_state) && byte(v, p, "current_b_state", u.current_b_state) &&
               byte(v, p, "current_c_state", u.current_c_state) && states(v, p, "breakers", u.breakers) &&
               states(v, p, "user_switches", u.user_switches);
    }

    bool dc_unit(const Json::Value& v, const std::string& p, DcUnit& u) {
        return object(v, p, {"data_id", "voltage", "current", "user_values", "state", "fuses", "user_alarms"}) &&
               uint32(v, p, "data_id", u.data_id) && value(v, p, "voltage", kScaleVoltage, u.voltage) &&
               value(v, p, "current", kUnscaled, u.current) &&
               values(v, p, "user_values", kScaleUser, u.user_values) && byte(v, p, "state", u.state) &&
               states(v, p, "fuses", u.fuses) && states(v, p, "user_alarms", u.user_alarms);
    }

    bool module(const Json::Value& v, const std::string& p, RcModule& m) {
        return object(v, p, {"current", "user_values", "switches", "user_status", "fault", "user_alarms"}) &&
               value(v, p, "current", kUnscaled, m.current) &&
               values(v, p, "user_values", kScaleUser, m.user_values) &&
               fixed_states(v, p, "switches", m.switches) && states(v, p, "user_status", m.user_status) &&
               byte(v, p, "fault", m.fault) && states(v, p, "user_alarms", m.user_alarms);
    }

    bool fault_at(const Json::Value& v, const std::string& p, FaultAt& f) {
        if (!object(v, p, {"request", "fault"})) return false;
        if (!v.isMember("request") || !v.isMember("fault")) return fail(p, "needs \"request\" and \"fault\"");
        long long n = 0;
        if (!integer(v["request"], join(p, "request"), 1, 0xFFFFFFFFLL, n)) return false;
        f.request = static_cast<unsigned>(n);
        return fault_kind(v["fault"], join(p, "fault"), f.kind);
    }

    bool fault_kind(const Json::Value& v, const std::string& p, FaultKind& out) {
        if (v.isString() && fault_from_name(v.asString(), out)) return true;
        std::string names;
        for (const char* n : kFaultNames) names += std::string(names.empty() ? "" : ", ") + n;
        return fail(p, "must be one of " + names);
    }

    bool faults(const Json::Value& root, Faults& f) {
        if (!root.isMember("faults")) return true;
        const Json::Value& v = root["faults"];
        const std::string p = "faults";
        if (!object(v, p, {"seed", "rates", "at", "rtn"})) return false;
        if (v.isMember("seed")) {
            long long n = 0;
            if (!integer(v["seed"], join(p, "seed"), 0, 0x7FFFFFFFFFFFFFFFLL, n)) return false;
            f.seed = static_cast<std::uint64_t>(n);
        }
        if (!byte(v, p, "rtn", f.rtn)) return false;
        if (v.isMember("rtn") && f.rtn == 0) return fail(join(p, "rtn"), "must not be 0 (0 is a normal answer)");
        if (v.isMember("rates")) {
            const Json::Value& r = v["rates"];
            const std::string rp = join(p, "rates");
            if (!r.isObject()) return fail(rp, "must be an object");
            double sum = 0;
            for (const std::string& name : r.getMemberNames()) {
                FaultKind kind;
                if (!fault_kind(Json::Value(name), join(rp, name), kind)) return false;
                const Json::Value& rate = r[name];
                if (!rate.isNumeric() || rate.asDouble() < 0 || rate.asDouble() > 1)
                    return fail(join(rp, name), "must be a number from 0 to 1");
                f.rates[kind] = rate.asDouble();
                sum += rate.asDouble();
            }
            if (sum > 1 + 1e-9) return fail(rp, "add up to more than 1");
        }
        if (!list(v, p, "at", f.at, &Reader::fault_at)) return false;
        std::set<unsigned> seen;
        for (const FaultAt& a : f.at)
            if (!seen.insert(a.request).second)
                return fail(join(p, "at"), "request " + std::to_string(a.request) + " is named twice");
        return true;
    }

    bool scenario(const Json::Value& root, Scenario& s) {
        if (!object(root, "",
                    {"address", "version", "data_id", "model", "dataflag", "ac", "dc", "rectifier", "ac_params",
                     "dc_params", "faults"}))
            return false;
        if (!byte(root, "", "address", s.address) || !byte(root, "", "version", s.version) ||
            !uint32(root, "", "data_id", s.data_id))
            return false;
        if (root.isMember("model")) {
            if (!root["model"].isString()) return fail("model", "must be a text");
            s.model = root["model"].asString();
            if (s.model.size() > kModelBytes) return fail("model", "is longer than 20 bytes");
        }
        if (root.isMember("dataflag")) {
            const Json::Value& d = root["dataflag"];
            if (!object(d, "dataflag", {"ac", "dc", "rc"}) || !byte(d, "dataflag", "ac", s.dataflag.ac) ||
                !byte(d, "dataflag", "dc", s.dataflag.dc) || !byte(d, "dataflag", "rc", s.dataflag.rc))
                return false;
        }
        if (!list(root, "", "ac", s.ac, &Reader::ac_unit) || !list(root, "", "dc", s.dc, &Reader::dc_unit))
            return false;
        if (root.isMember("rectifier")) {
            const Json::Value& r = root["rectifier"];
            if (!object(r, "rectifier", {"output_voltage", "modules"}) ||
                !value(r, "rectifier", "output_voltage", kScaleVoltage, s.rectifier.output_voltage) ||
                !list(r, "rectifier", "modules", s.rectifier.modules, &Reader::module))
                return false;
        }
        if (root.isMember("ac_params")) {
            const Json::Value& a = root["ac_params"];
            if (!object(a, "ac_params", {"values", "user_values"}) ||
                !fixed_values(a, "ac_params", "values", kScaleParam, s.ac_params.values) ||
                !values(a, "ac_params", "user_values", kScaleParam, s.ac_params.user_values))
                return false;
        }
        if (root.isMember("dc_params")) {
            const Json::Value& d = root["dc_params"];
            if (!object(d, "dc_params", {"values", "user_values"}) ||
                !fixed_values(d, "dc_params", "values", kScaleParam, s.dc_params.values) ||
                !values(d, "dc_params", "user_values", kScaleParam, s.dc_params.user_values))
                return false;
        }
        return faults(root, s.faults) && fits_frames(s);
    }

    // Every response must fit in one frame, in both encodings.
    bool fits_frames(const Scenario& s) {
        const struct {
            const char* what;
            std::size_t size;
        } responses[] = {
            {"the AC analog response", ac_analog_info(s, Encoding::Float, true).size()},
            {"the AC alarm response", ac_alarm_info(s, true).size()},
            {"the AC switch response", ac_switch_info(s, true).size()},
            {"the rectifier analog response", rc_analog_info(s, Encoding::Float).size()},
            {"the rectifier switch response", rc_switch_info(s).size()},
            {"the rectifier alarm response", rc_alarm_info(s).size()},
            {"the DC analog response", dc_analog_info(s, Encoding::Float).size()},
            {"the DC alarm response", dc_alarm_info(s).size()},
            {"the AC parameter response", ac_param_info(s, Encoding::Float).size()},
            {"the DC parameter response", dc_param_info(s, Encoding::Float).size()},
        };
        for (const auto& r : responses)
            if (r.size > kMaxInfo)
                return fail("", std::string(r.what) + " would carry " + std::to_string(r.size) +
                                    " bytes, more than a frame holds (2047)");
        return true;
    }
};

Json::Value number_json(double v) { return is_no_value(v) ? Json::Value() : Json::Value(v); }

Json::Value values_json(const std::vector<double>& vs) {
    Json::Value a(Json::arrayValue);
    for (double v : vs) a.append(number_json(v));
    return a;
}

template <typename Container>
Json::Value states_json(const Container& states) {
    Json::Value a(Json::arrayValue);
    for (std::uint8_t b : states) a.append(Json::UInt(b));
    return a;
}

}  // namespace

const char* fault_name(FaultKind kind) {
    const int i = static_cast<int>(kind);
    return i >= 0 && i < kFaultKinds ? kFaultNames[i] : "?";
}

bool fault_from_name(const std::string& name, FaultKind& out) {
    for (int i = 0; i < kFaultKinds; ++i)
        if (name == kFaultNames[i]) {
            out = static_cast<FaultKind>(i);
            return true;
        }
    return false;
}

Scenario default_scenario() {
    Scenario s;
    s.model = "ZEMP";
    s.dataflag = {0x01, 0x01, 0x11};

    // Two AC units of two channels each: the fixed-point cycle reads the first
    // unit's channel count as the number of AC units, so the two must agree.
    AcUnit ac1;
    ac1.data_id = 11;
    ac1.channels = {ac_channel(176.0, 220.5, 219.8, 50.0, 25.0), ac_channel(221.0, 220.0, 222.3, 49.98, 26.5)};
    ac1.channels[0].voltage_a_state = 1;    // input voltage AB/A too low
    ac1.channels[1].user_alarms[1] = 1;     // ambient temperature
    ac1.current_a = 10.5;
    ac1.current_b = 32.0;
    ac1.current_c = 11.2;
    ac1.current_b_state = 2;                // phase B current above its limit
    ac1.breakers = {1};
    ac1.user_switches = {0, 1, 0};

    AcUnit ac2;
    ac2.data_id = 12;
    ac2.channels = {ac_channel(230.0, 231.0, 229.0, 50.02, 24.0), ac_channel(228.5, 229.5, 230.5, 50.0, 23.5)};
    ac2.current_a = 8.0;
    ac2.current_b = 8.1;
    ac2.current_c = 7.9;
    ac2.breakers = {1};
    ac2.user_switches = {0, 0, 0};
    s.ac = {ac1, ac2};

    DcUnit dc;
    dc.data_id = 21;
    dc.voltage = 45.2;
    dc.current = 120;
    dc.user_values = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
    dc.state = 1;          // output voltage too low
    dc.fuses = {0, 3};     // battery fuse 2 blown
    dc.user_alarms.assign(10, 0);
    s.dc = {dc};

    s.rectifier.output_voltage = 53.5;
    s.rectifier.modules = {rc_module(25, 30.0), rc_module(0, 0.0), rc_module(26, 31.5)};
    s.rectifier.modules[1].fault = 1;               // module 2 failed
    s.rectifier.modules[2].user_alarms = {0, 1, 0}; // module 3: communication fault

    s.ac_params.values = {{285.0, 187.0, 55.0, 45.0, 100.0}};
    s.dc_params.values = {{57.6, 43.2}};
    s.dc_params.user_values = {10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0};
    return s;
}

bool parse_scenario(const std::string& json, Scenario& out, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["strictRoot"] = true;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    builder["allowSpecialFloats"] = false;
    Json::Value root;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errs)) {
        // jsoncpp's report runs over several lines; one line is enough here.
        std::string line;
        std::istringstream in(errs);
        for (std::string part; std::getline(in, part);) {
            const auto b = part.find_first_not_of(" *");
            if (b == std::string::npos) continue;
            line += (line.empty() ? "" : " ") + part.substr(b);
        }
        error = "scenario: not valid JSON: " + line;
        return false;
    }
    Reader r;
    Scenario s;
    if (!r.scenario(root, s)) {
        error = r.error;
        return false;
    }
    out = std::move(s);
    return true;
}

bool load_scenario(const std::string& path, Scenario& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!parse_scenario(text.str(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::string scenario_to_json(const Scenario& s) {
    Json::Value root;
    root["address"] = Json::UInt(s.address);
    root["version"] = Json::UInt(s.version);
    root["data_id"] = Json::UInt(s.data_id);
    root["model"] = s.model;
    root["dataflag"]["ac"] = Json::UInt(s.dataflag.ac);
    root["dataflag"]["dc"] = Json::UInt(s.dataflag.dc);
    root["dataflag"]["rc"] = Json::UInt(s.dataflag.rc);
    root["ac"] = Json::Value(Json::arrayValue);
    for (const AcUnit& u : s.ac) {
        Json::Value j;
        j["data_id"] = Json::UInt(u.data_id);
        j["channels"] = Json::Value(Json::arrayValue);
        for (const AcChannel& c : u.channels) {
            Json::Value k;
            k["voltage_a"] = number_json(c.voltage_a);
            k["voltage_b"] = number_json(c.voltage_b);
            k["voltage_c"] = number_json(c.voltage_c);
            k["frequency"] = number_json(c.frequency);
            k["user_values"] = values_json(c.user_values);
            k["voltage_a_state"] = Json::UInt(c.voltage_a_state);
            k["voltage_b_state"] = Json::UInt(c.voltage_b_state);
            k["voltage_c_state"] = Json::UInt(c.voltage_c_state);
            k["frequency_state"] = Json::UInt(c.frequency_state);
            k["extra_states"] = states_json(c.extra_states);
            k["user_alarms"] = states_json(c.user_alarms);
            j["channels"].append(k);
        }
        j["current_a"] = number_json(u.current_a);
        j["current_b"] = number_json(u.current_b);
        j["current_c"] = number_json(u.current_c);
        j["current_a_state"] = Json::UInt(u.current_a_state);
        j["current_b_state"] = Json::UInt(u.current_b_state);
        j["current_c_state"] = Json::UInt(u.current_c_state);
        j["breakers"] = states_json(u.breakers);
        j["user_switches"] = states_json(u.user_switches);
        root["ac"].append(j);
    }
    root["dc"] = Json::Value(Json::arrayValue);
    for (const DcUnit& u : s.dc) {
        Json::Value j;
        j["data_id"] = Json::UInt(u.data_id);
        j["voltage"] = number_json(u.voltage);
        j["current"] = number_json(u.current);
        j["user_values"] = values_json(u.user_values);
        j["state"] = Json::UInt(u.state);
        j["fuses"] = states_json(u.fuses);
        j["user_alarms"] = states_json(u.user_alarms);
        root["dc"].append(j);
    }
    Json::Value& r = root["rectifier"];
    r["output_voltage"] = number_json(s.rectifier.output_voltage);
    r["modules"] = Json::Value(Json::arrayValue);
    for (const RcModule& m : s.rectifier.modules) {
        Json::Value j;
        j["current"] = number_json(m.current);
        j["user_values"] = values_json(m.user_values);
        j["switches"] = states_json(m.switches);
        j["user_status"] = states_json(m.user_status);
        j["fault"] = Json::UInt(m.fault);
        j["user_alarms"] = states_json(m.user_alarms);
        r["modules"].append(j);
    }
    root["ac_params"]["values"] = values_json({s.ac_params.values.begin(), s.ac_params.values.end()});
    root["ac_params"]["user_values"] = values_json(s.ac_params.user_values);
    root["dc_params"]["values"] = values_json({s.dc_params.values.begin(), s.dc_params.values.end()});
    root["dc_params"]["user_values"] = values_json(s.dc_params.user_values);
    Json::Value& f = root["faults"];
    f["seed"] = Json::UInt64(s.faults.seed);
    f["rtn"] = Json::UInt(s.faults.rtn);
    f["rates"] = Json::Value(Json::objectValue);
    for (const auto& kv : s.faults.rates) f["rates"][fault_name(kv.first)] = kv.second;
    f["at"] = Json::Value(Json::arrayValue);
    for (const FaultAt& a : s.faults.at) {
        Json::Value j;
        j["request"] = Json::UInt(a.request);
        j["fault"] = fault_name(a.kind);
        f["at"].append(j);
    }

    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    w["precision"] = 10;
    w["precisionType"] = "significant";
    w["emitUTF8"] = true;
    return Json::writeString(w, root) + "\n";
}

Json::Value host_config(const Scenario& s) {
    Json::Value c;
    c["data_id"] = Json::UInt(s.data_id);
    c["address"] = Json::UInt(s.address);
    c["acSetting"] = Json::Value(Json::arrayValue);
    for (const AcUnit& u : s.ac) {
        Json::Value e;
        e["data_id"] = Json::UInt(u.data_id);
        c["acSetting"].append(e);
    }
    c["dcSetting"] = Json::Value(Json::arrayValue);
    for (const DcUnit& u : s.dc) {
        Json::Value e;
        e["data_id"] = Json::UInt(u.data_id);
        c["dcSetting"].append(e);
    }
    c["rcSetting"] = Json::Value(Json::objectValue);
    return c;
}

std::vector<std::string> scenario_warnings(const Scenario& s) {
    std::vector<std::string> w;
    if (!s.ac.empty() && s.ac[0].channels.size() != s.ac.size())
        w.push_back("the first AC unit has " + std::to_string(s.ac[0].channels.size()) + " channels and there are " +
                    std::to_string(s.ac.size()) +
                    " AC units: the fixed-point cycle reads that channel count as the number of AC units and "
                    "ends every round at the AC analog response");
    return w;
}

}  // namespace sim
