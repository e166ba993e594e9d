#include "sim/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <type_traits>

#include "records/plant_records.h"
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

// One scalar or list field of a scenario record, for reading and writing alike,
// and the field of the published record that the host fills from it: its scale
// is the one the value must fit, its count what the host keeps of a list.
template <typename T>
struct Field {
    enum Kind { Value, Values, Byte, States, Id } kind;
    const char* key;
    const records::Field* record = nullptr;  // nullptr: the host keeps none of it
    double T::*value = nullptr;
    std::vector<double> T::*values = nullptr;
    std::uint8_t T::*byte = nullptr;
    std::vector<std::uint8_t> T::*states = nullptr;
    unsigned T::*id = nullptr;

    constexpr double scale() const { return record ? record->scale : 0; }
    // The scenario's kind of value suits the record field it fills.
    constexpr bool suits_record() const {
        using records::Type;
        if (!record) return kind == States;
        switch (kind) {
            case Value:
            case Values: return record->type == Type::F32 && record->scale > 0;
            case Byte: return record->type == Type::U8 && record->count == 1;
            case States: return record->type == Type::Bytes || record->type == Type::U8;
            case Id: return record->type == Type::U32;
        }
        return false;
    }
};

// The kind of a field follows from the type of its member.
template <typename T, typename M>
constexpr Field<T> entry(const char* key, M T::*m, const records::Field* r) {
    Field<T> f{Field<T>::Value, key, r};
    if constexpr (std::is_same_v<M, double>) {
        f.value = m;
    } else if constexpr (std::is_same_v<M, std::vector<double>>) {
        f.kind = Field<T>::Values;
        f.values = m;
    } else if constexpr (std::is_same_v<M, std::uint8_t>) {
        f.kind = Field<T>::Byte;
        f.byte = m;
    } else if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>) {
        f.kind = Field<T>::States;
        f.states = m;
    } else {
        static_assert(std::is_same_v<M, unsigned>, "a scenario field is a value, a byte, a list or an id");
        f.kind = Field<T>::Id;
        f.id = m;
    }
    return f;
}

template <typename T, std::size_t N>
constexpr bool suit_records(const Field<T> (&table)[N]) {
    for (const Field<T>& f : table)
        if (!f.suits_record()) return false;
    return true;
}

// The record fields by name; a name the record lacks does not compile.
constexpr const records::Field& ac(const char* name) { return records::field_of(records::kAcHeader, name); }
constexpr const records::Field& ac_channel(const char* name) { return records::field_of(records::kAcChannel, name); }
constexpr const records::Field& dc(const char* name) { return records::field_of(records::kDc, name); }
constexpr const records::Field& rc(const char* name) { return records::field_of(records::kRcHeader, name); }
constexpr const records::Field& rc_module(const char* name) { return records::field_of(records::kRcModule, name); }

constexpr Field<AcChannel> kChannelFields[] = {
    entry("voltage_a", &AcChannel::voltage_a, &ac_channel("voltage_a")),
    entry("voltage_b", &AcChannel::voltage_b, &ac_channel("voltage_b")),
    entry("voltage_c", &AcChannel::voltage_c, &ac_channel("voltage_c")),
    entry("frequency", &AcChannel::frequency, &ac_channel("frequency")),
    entry("user_values", &AcChannel::user_values, &ac_channel("analog_user_value")),
    entry("voltage_a_state", &AcChannel::voltage_a_state, &ac_channel("voltage_a_state")),
    entry("voltage_b_state", &AcChannel::voltage_b_state, &ac_channel("voltage_b_state")),
    entry("voltage_c_state", &AcChannel::voltage_c_state, &ac_channel("voltage_c_state")),
    entry("frequency_state", &AcChannel::frequency_state, &ac_channel("frequency_state")),
    entry("extra_states", &AcChannel::extra_states, nullptr),
    entry("user_alarms", &AcChannel::user_alarms, &ac_channel("alarm_user_state")),
};

// Besides these, an AC unit has "channels".
constexpr Field<AcUnit> kAcUnitFields[] = {
    entry("data_id", &AcUnit::data_id, &ac("data_id")),
    entry("current_a", &AcUnit::current_a, &ac("current_a")),
    entry("current_b", &AcUnit::current_b, &ac("current_b")),
    entry("current_c", &AcUnit::current_c, &ac("current_c")),
    entry("current_a_state", &AcUnit::current_a_state, &ac("current_a_alert")),
    entry("current_b_state", &AcUnit::current_b_state, &ac("current_b_alert")),
    entry("current_c_state", &AcUnit::current_c_state, &ac("current_c_alert")),
    entry("breakers", &AcUnit::breakers, &ac("airlock_state")),
    entry("user_switches", &AcUnit::user_switches, &ac("switch_user_state")),
};

constexpr Field<DcUnit> kDcUnitFields[] = {
    entry("data_id", &DcUnit::data_id, &dc("data_id")),
    entry("voltage", &DcUnit::voltage, &dc("dc_voltage")),
    entry("current", &DcUnit::current, &dc("dc_current")),
    entry("user_values", &DcUnit::user_values, &dc("user_p")),
    entry("state", &DcUnit::state, &dc("dc_state")),
    entry("fuses", &DcUnit::fuses, &dc("alert_m")),
    entry("user_alarms", &DcUnit::user_alarms, &dc("alert_p")),
};

// Besides these, a module has "switches", three bytes.
constexpr Field<RcModule> kModuleFields[] = {
    entry("current", &RcModule::current, &rc_module("output_current")),
    entry("user_values", &RcModule::user_values, &rc_module("user_analog")),
    entry("user_status", &RcModule::user_status, &rc_module("user_status")),
    entry("fault", &RcModule::fault, &rc_module("fault_state")),
    entry("user_alarms", &RcModule::user_alarms, &rc_module("user_alarm")),
};

static_assert(suit_records(kChannelFields) && suit_records(kAcUnitFields) && suit_records(kDcUnitFields) &&
                  suit_records(kModuleFields),
              "a scenario field fills a record field of another kind");

// The scenario's fixed groups are as long as the record's.
constexpr const records::Field& kRcOutputVoltage = rc("output_voltage");
constexpr const records::Field& kAcParam = rc("ac_param");
constexpr const records::Field& kDcParam = rc("dc_param");
static_assert(std::tuple_size<decltype(RcModule::switches)>::value == rc_module("switch_state").count);
static_assert(std::tuple_size<decltype(AcParams::values)>::value == kAcParam.count);
static_assert(std::tuple_size<decltype(DcParams::values)>::value == kDcParam.count);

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

    // An object holding the fields of `table` and the keys in `more`, which the
    // caller reads.
    template <typename T, std::size_t N>
    bool record(const Json::Value& v, const std::string& p, const Field<T> (&table)[N], T& out,
                std::set<std::string> more = {}) {
        for (const Field<T>& f : table) more.insert(f.key);
        if (!object(v, p, more)) return false;
        for (const Field<T>& f : table) {
            bool ok = true;
            switch (f.kind) {
                case Field<T>::Value: ok = value(v, p, f.key, f.scale(), out.*f.value); break;
                case Field<T>::Values: ok = values(v, p, f.key, f.scale(), out.*f.values); break;
                case Field<T>::Byte: ok = byte(v, p, f.key, out.*f.byte); break;
                case Field<T>::States: ok = states(v, p, f.key, out.*f.states); break;
                case Field<T>::Id: ok = uint32(v, p, f.key, out.*f.id); break;
            }
            if (!ok) return false;
        }
        return true;
    }

    bool channel(const Json::Value& v, const std::string& p, AcChannel& c) {
        return record(v, p, kChannelFields, c);
    }

    bool ac_unit(const Json::Value& v, const std::string& p, AcUnit& u) {
        return record(v, p, kAcUnitFields, u, {"channels"}) && list(v, p, "channels", u.channels, &Reader::channel);
    }

    bool dc_unit(const Json::Value& v, const std::string& p, DcUnit& u) { return record(v, p, kDcUnitFields, u); }

    bool module(const Json::Value& v, const std::string& p, RcModule& m) {
        return record(v, p, kModuleFields, m, {"switches"}) && fixed_states(v, p, "switches", m.switches);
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
                !value(r, "rectifier", "output_voltage", kRcOutputVoltage.scale, s.rectifier.output_voltage) ||
                !list(r, "rectifier", "modules", s.rectifier.modules, &Reader::module))
                return false;
        }
        if (root.isMember("ac_params")) {
            const Json::Value& a = root["ac_params"];
            if (!object(a, "ac_params", {"values", "user_values"}) ||
                !fixed_values(a, "ac_params", "values", kAcParam.scale, s.ac_params.values) ||
                !values(a, "ac_params", "user_values", kScaleParam, s.ac_params.user_values))
                return false;
        }
        if (root.isMember("dc_params")) {
            const Json::Value& d = root["dc_params"];
            if (!object(d, "dc_params", {"values", "user_values"}) ||
                !fixed_values(d, "dc_params", "values", kDcParam.scale, s.dc_params.values) ||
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

template <typename T, std::size_t N>
Json::Value record_json(const T& in, const Field<T> (&table)[N]) {
    Json::Value j(Json::objectValue);
    for (const Field<T>& f : table) {
        switch (f.kind) {
            case Field<T>::Value: j[f.key] = number_json(in.*f.value); break;
            case Field<T>::Values: j[f.key] = values_json(in.*f.values); break;
            case Field<T>::Byte: j[f.key] = Json::UInt(in.*f.byte); break;
            case Field<T>::States: j[f.key] = states_json(in.*f.states); break;
            case Field<T>::Id: j[f.key] = Json::UInt(in.*f.id); break;
        }
    }
    return j;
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
        Json::Value j = record_json(u, kAcUnitFields);
        j["channels"] = Json::Value(Json::arrayValue);
        for (const AcChannel& c : u.channels) j["channels"].append(record_json(c, kChannelFields));
        root["ac"].append(j);
    }
    root["dc"] = Json::Value(Json::arrayValue);
    for (const DcUnit& u : s.dc) root["dc"].append(record_json(u, kDcUnitFields));
    Json::Value& r = root["rectifier"];
    r["output_voltage"] = number_json(s.rectifier.output_voltage);
    r["modules"] = Json::Value(Json::arrayValue);
    for (const RcModule& m : s.rectifier.modules) {
        Json::Value j = record_json(m, kModuleFields);
        j["switches"] = states_json(m.switches);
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
