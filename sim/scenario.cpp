/*
 * Turns scenario JSON into a Scenario and back, and derives a host configuration and warnings from
 * one. Tables of fields tie each JSON key to a struct member and to the record field it fills; the
 * schema, the reader and the writer walk the same tables, which keeps them in step. A document is
 * first checked against the schema, then read into a fresh Scenario, then its fixed-point answers
 * are encoded to measure them, and only after that is the caller's object replaced. The reader
 * relies on the schema check for kinds, ranges and list lengths, so it must not run before it.
 */
#include "sim/scenario.h"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <type_traits>

#include "records/plant_records.h"
#include "settings/json_file.h"
#include "settings/schema.h"
#include "sim/encode.h"

namespace sim {

namespace {

// Indexed by the number of the FaultKind, so the order must follow the enum. The same texts are
// the keys of "rates" and the values of "fault" in the JSON, so renaming one changes which
// scenario files are accepted.
const char* const kFaultNames[kFaultKinds] = {"bad_checksum", "cut_frame", "garbage",     "silence",
                                              "wrong_cid1",   "rtn",       "count_change"};

// The longest INFO field a frame carries.
constexpr std::size_t kMaxInfo = 2047;

// Builds a channel for default_scenario() with one user value and ten user alarms at 0. The state
// bytes are not set here and keep the defaults of AcChannel.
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

// The switches and the fault byte keep the defaults of RcModule; default_scenario() sets the fault
// afterwards where it wants one.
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
    // Tells which one of the member pointers below is set; the others stay null. Code that uses a
    // Field must switch on it before it follows a pointer.
    enum Kind { Value, Values, Byte, States, Id } kind;
    const char* key;
    const records::Field* record = nullptr;  // nullptr: the host keeps none of it
    double T::*value = nullptr;
    std::vector<double> T::*values = nullptr;
    std::uint8_t T::*byte = nullptr;
    std::vector<std::uint8_t> T::*states = nullptr;
    unsigned T::*id = nullptr;

    // Without a record field the scale is 0, by which analog_node() could not divide.
    // suits_record() refuses analog fields of that sort, so no table that compiles gets there.
    constexpr double scale() const { return record ? record->scale : 0; }
    // The scenario's kind of value suits the record field it fills.
    constexpr bool suits_record() const {
        using records::Type;
        // Only a list of states may go without a record field, as "extra_states" does.
        if (!record) return kind == States;
        switch (kind) {
            case Value:
            // The scale must be above 0 because analog_node() divides by it to work out the
            // largest value allowed.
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
    // Begins as a Value; the branches below replace the kind for the other member types, so a
    // table row cannot name a kind that disagrees with its member.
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
        // The condition depends on M, so it is judged only when this branch is instantiated: a
        // member of an unsupported type stops the build here.
        static_assert(std::is_same_v<M, unsigned>, "a scenario field is a value, a byte, a list or an id");
        f.kind = Field<T>::Id;
        f.id = m;
    }
    return f;
}

// Runs during compilation, inside the static_assert below the tables, so a row that does not suit
// its record field fails the build and not a scenario.
template <typename T, std::size_t N>
constexpr bool suit_records(const Field<T> (&table)[N]) {
    for (const Field<T>& f : table)
        if (!f.suits_record()) return false;
    return true;
}

// The record fields by name; a name the record lacks does not compile.
constexpr const records::Field& ac(const char* name) { return records::field_of(records::kAcHeader, name); }
// Shares its name with the builder of an AcChannel above; the arguments tell the two apart, one
// text here and five numbers there.
constexpr const records::Field& ac_channel(const char* name) { return records::field_of(records::kAcChannel, name); }
constexpr const records::Field& dc(const char* name) { return records::field_of(records::kDc, name); }
constexpr const records::Field& rc(const char* name) { return records::field_of(records::kRcHeader, name); }
constexpr const records::Field& rc_module(const char* name) { return records::field_of(records::kRcModule, name); }

// The first text in a row is the JSON key, the last one the name in the host's record, and they
// may differ: "user_values" fills analog_user_value. One row is enough to have a field checked,
// read and written.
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

// The record's names are further from the keys here: "fuses" fills alert_m and "user_alarms" fills
// alert_p. Swapping two rows' record fields of the same type would still compile.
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
// The schema takes the length of the parameter lists from the record, while Reader::fixed() takes
// it from the array. Were the two to differ, the reader would look for entries the schema had not
// asked for, or leave some out.
static_assert(std::tuple_size<decltype(RcModule::switches)>::value == rc_module("switch_state").count);
static_assert(std::tuple_size<decltype(AcParams::values)>::value == kAcParam.count);
static_assert(std::tuple_size<decltype(DcParams::values)>::value == kDcParam.count);

// ---- reading ----

// A byte: a whole number from 0 to 255, or a text of hex digits after "0x".
bool byte_of(const Json::Value& v, std::uint8_t& out) {
    // At most 18 characters are "0x" and 16 digits, which is what 64 bits hold, so strtoull()
    // cannot overflow and the test against 255 sees the true value. "0x1F" gives 31, "0x001F" as
    // well; "0x100" is 256 and is refused, and so is a bare "0x".
    if (v.isString()) {
        const std::string t = v.asString();
        if (t.size() < 3 || t.size() > 18 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return false;
        if (t.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return false;
        const unsigned long long n = std::strtoull(t.c_str() + 2, nullptr, 16);
        if (n > 255) return false;
        out = static_cast<std::uint8_t>(n);
        return true;
    }
    // isUInt() comes before asUInt(), which throws for a number that does not fit. Negative
    // numbers fail here.
    if (!v.isIntegral() || !v.isUInt() || v.asUInt() > 255) return false;
    out = static_cast<std::uint8_t>(v.asUInt());
    return true;
}

// Gives 0 for anything that is no byte. The schema has refused such values before the reader calls
// this, so a 0 from here was written as 0.
std::uint8_t byte_value(const Json::Value& v) {
    std::uint8_t b = 0;
    byte_of(v, b);
    return b;
}

// JSON null stands for "no value" and becomes the marker kNoValue; number_json() turns the marker
// back into null.
double analog_value(const Json::Value& v) { return v.isNull() ? kNoValue : v.asDouble(); }

settings::NodePtr byte_node() {
    return settings::custom("a whole number from 0 to 255 (or a text such as \"0x1F\")",
                            [](const Json::Value& v, const std::string&, std::vector<settings::Fault>&) {
                                std::uint8_t b;
                                return byte_of(v, b);
                            });
}

// An analog value: a number that the fixed-point encoding carries with `scale`, or
// null for "no value".
settings::NodePtr analog_node(double scale) {
    // The bound is the largest 16-bit number divided by the scale: a scale of 10 allows up to
    // 6553.5, a scale of 100 up to 655.35.
    std::ostringstream wanted;
    wanted << "a number from 0 to " << 65535 / scale << " (the plant sends it in two bytes) or null";
    return settings::custom(wanted.str(),
                            [scale](const Json::Value& v, const std::string&, std::vector<settings::Fault>&) {
                                // The test for a number comes first because asDouble() throws for
                                // a text or a list.
                                return v.isNull() || (v.isNumeric() && fixed_fits(v.asDouble(), scale));
                            });
}

// The count of every list goes out in one byte.
settings::ListPtr counted(settings::NodePtr entry) {
    settings::ListPtr l = settings::list(std::move(entry));
    l->atMost(255);
    return l;
}

// The keys are added without settings::Required, so a scenario may leave any of them out;
// Reader::record() then keeps the default of the member. Each analog field gets the limit that
// follows from its own scale.
template <typename T, std::size_t N>
settings::ObjectPtr record_schema(const Field<T> (&table)[N]) {
    settings::ObjectPtr o = settings::object();
    for (const Field<T>& f : table) {
        switch (f.kind) {
            case Field<T>::Value: o->key(f.key, analog_node(f.scale())); break;
            case Field<T>::Values: o->key(f.key, counted(analog_node(f.scale()))); break;
            case Field<T>::Byte: o->key(f.key, byte_node()); break;
            case Field<T>::States: o->key(f.key, counted(byte_node())); break;
            case Field<T>::Id: o->key(f.key, settings::integer(0, 0xFFFFFFFFLL)); break;
        }
    }
    return o;
}

settings::ListPtr exactly(unsigned n, settings::NodePtr entry) {
    settings::ListPtr l = settings::list(std::move(entry));
    l->entries(n);
    return l;
}

// The names come from kFaultNames, so a kind added there is accepted under both "rates" and "at"
// without a change here.
settings::ObjectPtr faults_schema() {
    std::vector<std::string> names(std::begin(kFaultNames), std::end(kFaultNames));
    settings::ObjectPtr rates = settings::object();
    for (const std::string& n : names) rates->key(n, settings::number(0, 1));
    // One draw decides among all the kinds, so their rates share the range from 0 to 1: 0.6 and
    // 0.5 are each allowed but add up to 1.1 and are refused together. Rates that add up to less
    // than 1 leave the rest of the requests untroubled.
    rates->rule([](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
        double sum = 0;
        for (const std::string& k : v.getMemberNames())  // each rate in range (others are faults of their own)
            if (v[k].isNumeric() && v[k].asDouble() >= 0 && v[k].asDouble() <= 1) sum += v[k].asDouble();
        // The small margin lets through rates that make exactly 1 in decimal but come out a trifle
        // higher in binary floating point.
        if (sum > 1 + 1e-9) {
            std::ostringstream s;
            s << "must add up to at most 1, not " << sum;
            faults.push_back({path, s.str()});
        }
    });
    settings::ObjectPtr at = settings::object();
    at->key("request", settings::integer(1, 0xFFFFFFFFLL), settings::Required, "the request it troubles, from 1")
        .key("fault", settings::one_of_texts(names), settings::Required, "the kind of fault");
    settings::ListPtr ats = settings::list(at);
    ats->rule([](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
        // emplace() keeps the first entry for a request, so every later one is reported against
        // it: if entries 0, 2 and 3 name request 5, the faults stand at entries 2 and 3 and both
        // point to entry 0.
        std::map<Json::UInt64, unsigned> seen;  // request -> its first entry
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            const Json::Value& r = v[i]["request"];
            if (!v[i].isObject() || !r.isUInt64()) continue;
            const auto [it, fresh] = seen.emplace(r.asUInt64(), i);
            if (!fresh)
                faults.push_back({settings::join(settings::index(path, i), "request"),
                                  "request " + std::to_string(r.asUInt64()) + " is named in \"" +
                                      settings::index(path, it->second) + "\" as well"});
        }
    });
    settings::ObjectPtr f = settings::object();
    f->key("seed", settings::integer(0, 0x7FFFFFFFFFFFFFFFLL))
        .key("rates", rates)
        .key("at", ats)
        .key("rtn", settings::custom("a whole number from 1 to 255 (0 is a normal answer)",
                                     [](const Json::Value& v, const std::string&, std::vector<settings::Fault>&) {
                                         std::uint8_t b = 0;
                                         return byte_of(v, b) && b != 0;
                                     }));
    return f;
}

const settings::ObjectNode& scenario_schema() {
    // Built on the first call and kept for the life of the process, so the reference handed out
    // stays valid. The language makes this initialization happen once even when threads race for
    // it.
    static const settings::ObjectPtr root = [] {
        // The tables describe flat fields only; nested lists and arrays of fixed length, such as
        // "channels" and "switches", are added to the object by hand here and read by hand in
        // Reader::scenario().
        settings::ObjectPtr ac = record_schema(kAcUnitFields);
        ac->key("channels", counted(record_schema(kChannelFields)));
        settings::ObjectPtr module = record_schema(kModuleFields);
        module->key("switches", exactly(std::tuple_size<decltype(RcModule::switches)>::value, byte_node()));
        settings::ObjectPtr dataflag = settings::object();
        dataflag->key("ac", byte_node()).key("dc", byte_node()).key("rc", byte_node());
        settings::ObjectPtr rectifier = settings::object();
        settings::ObjectPtr alarmModules = settings::object();
        // Once "alarm_modules" is given, both of its keys are needed, and the reader takes both
        // without looking whether they exist. Request numbers start at 1, which leaves 0 free to
        // mean that the group was not given.
        alarmModules->key("count", settings::integer(0, 255), settings::Required, "the modules the alarm answer covers")
            .key("from_request", settings::integer(1, 0xFFFFFFFFLL), settings::Required,
                 "the first request so answered, from 1");
        rectifier->key("output_voltage", analog_node(kRcOutputVoltage.scale))
            .key("modules", counted(module))
            .key("alarm_modules", alarmModules);
        settings::ObjectPtr acParams = settings::object();
        acParams->key("values", exactly(kAcParam.count, analog_node(kAcParam.scale)))
            .key("user_values", counted(analog_node(kScaleParam)));
        settings::ObjectPtr dcParams = settings::object();
        dcParams->key("values", exactly(kDcParam.count, analog_node(kDcParam.scale)))
            .key("user_values", counted(analog_node(kScaleParam)));

        settings::ObjectPtr o = settings::object();
        o->key("address", byte_node())
            .key("version", byte_node())
            .key("data_id", settings::integer(0, 0xFFFFFFFFLL))
            .key("model", settings::text(0, kModelBytes))
            .key("dataflag", dataflag)
            .key("ac", counted(ac))
            .key("dc", counted(record_schema(kDcUnitFields)))
            .key("rectifier", rectifier)
            .key("ac_params", acParams)
            .key("dc_params", dcParams)
            .key("faults", faults_schema());
        return o;
    }();
    return *root;
}

// Reads a document that passed scenario_schema(): every value is of its kind.
class Reader {
public:
    // A key that is missing leaves the member as it was, so defaults survive. A list that is
    // present replaces the whole default list, even when it is empty.
    template <typename T, std::size_t N>
    static void record(const Json::Value& v, const Field<T> (&table)[N], T& out) {
        for (const Field<T>& f : table) {
            if (!v.isMember(f.key)) continue;
            const Json::Value& m = v[f.key];
            switch (f.kind) {
                case Field<T>::Value: out.*f.value = analog_value(m); break;
                case Field<T>::Values: out.*f.values = analogs(m); break;
                case Field<T>::Byte: out.*f.byte = byte_value(m); break;
                case Field<T>::States: out.*f.states = bytes(m); break;
                case Field<T>::Id: out.*f.id = m.asUInt(); break;
            }
        }
    }

    static std::vector<double> analogs(const Json::Value& v) {
        std::vector<double> out;
        for (const Json::Value& e : v) out.push_back(analog_value(e));
        return out;
    }

    static std::vector<std::uint8_t> bytes(const Json::Value& v) {
        std::vector<std::uint8_t> out;
        for (const Json::Value& e : v) out.push_back(byte_value(e));
        return out;
    }

    // Replaces the list by as many default entries as the JSON has, then lets `one` fill each in
    // place, so keys missing from an entry fall back to the defaults of T. A missing key leaves
    // `out` alone.
    template <typename T, typename One>
    static void list(const Json::Value& obj, const char* key, std::vector<T>& out, One one) {
        if (!obj.isMember(key)) return;
        const Json::Value& v = obj[key];
        out.assign(v.size(), T{});
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) one(v[i], out[i]);
    }

    // Reads N entries without checking the length of the JSON list; exactly() in the schema has
    // made sure of it.
    template <std::size_t N, typename E, typename Read>
    static void fixed(const Json::Value& obj, const char* key, std::array<E, N>& out, Read read) {
        if (!obj.isMember(key)) return;
        for (std::size_t i = 0; i < N; ++i) out[i] = read(obj[key][static_cast<Json::ArrayIndex>(i)]);
    }

    static void scenario(const Json::Value& root, Scenario& s) {
        if (root.isMember("address")) s.address = byte_value(root["address"]);
        if (root.isMember("version")) s.version = byte_value(root["version"]);
        if (root.isMember("data_id")) s.data_id = root["data_id"].asUInt();
        if (root.isMember("model")) s.model = root["model"].asString();
        // On a const Json::Value, a missing key yields a null value, and isMember() on null is
        // false. That lets whole groups such as "dataflag", "rectifier" or "faults" be left out
        // without a test of their own.
        const Json::Value& d = root["dataflag"];
        if (d.isMember("ac")) s.dataflag.ac = byte_value(d["ac"]);
        if (d.isMember("dc")) s.dataflag.dc = byte_value(d["dc"]);
        if (d.isMember("rc")) s.dataflag.rc = byte_value(d["rc"]);
        list(root, "ac", s.ac, [](const Json::Value& v, AcUnit& u) {
            record(v, kAcUnitFields, u);
            list(v, "channels", u.channels,
                 [](const Json::Value& c, AcChannel& out) { record(c, kChannelFields, out); });
        });
        list(root, "dc", s.dc, [](const Json::Value& v, DcUnit& u) { record(v, kDcUnitFields, u); });
        const Json::Value& r = root["rectifier"];
        if (r.isMember("output_voltage")) s.rectifier.output_voltage = analog_value(r["output_voltage"]);
        list(r, "modules", s.rectifier.modules, [](const Json::Value& v, RcModule& m) {
            record(v, kModuleFields, m);
            fixed(v, "switches", m.switches, byte_value);
        });
        if (r.isMember("alarm_modules")) {
            s.rectifier.alarm_modules.count = r["alarm_modules"]["count"].asUInt();
            s.rectifier.alarm_modules.from_request = r["alarm_modules"]["from_request"].asUInt();
        }
        fixed(root["ac_params"], "values", s.ac_params.values, analog_value);
        if (root["ac_params"].isMember("user_values"))
            s.ac_params.user_values = analogs(root["ac_params"]["user_values"]);
        fixed(root["dc_params"], "values", s.dc_params.values, analog_value);
        if (root["dc_params"].isMember("user_values"))
            s.dc_params.user_values = analogs(root["dc_params"]["user_values"]);

        const Json::Value& f = root["faults"];
        if (f.isMember("seed")) s.faults.seed = f["seed"].asUInt64();
        if (f.isMember("rtn")) s.faults.rtn = byte_value(f["rtn"]);
        // Only the kinds named in the JSON get an entry in the map. getMemberNames() gives an
        // empty list for a missing "rates", so the loop then does nothing.
        for (const std::string& name : f["rates"].getMemberNames()) {
            FaultKind kind;
            if (fault_from_name(name, kind)) s.faults.rates[kind] = f["rates"][name].asDouble();
        }
        list(f, "at", s.faults.at, [](const Json::Value& v, FaultAt& a) {
            a.request = v["request"].asUInt();
            // The result needs no check because the schema accepts only texts from kFaultNames
            // here.
            fault_from_name(v["fault"].asString(), a.kind);
        });
    }
};

// Every answer of the fixed-point cycle must fit in one frame; empty when they do.
// The floating-point answers are larger (four bytes a value instead of two): a
// plant whose float answer would not fit is still served, and that request gets
// an error RTN.
std::string frame_overflow(const Scenario& s) {
    // Encodes each answer just to learn its size. The limit of 255 entries a list does not replace
    // this check: 255 fixed-point values take 510 bytes, so five such lists in one answer make
    // 2550 and pass the 2047 a frame carries.
    const struct {
        const char* what;
        std::size_t size;
    } responses[] = {
        {"the AC analog response", ac_analog_info(s, Encoding::Fixed, true).size()},
        {"the AC alarm response", ac_alarm_info(s, true).size()},
        {"the AC switch response", ac_switch_info(s, true).size()},
        {"the rectifier analog response", rc_analog_info(s, Encoding::Fixed).size()},
        {"the rectifier switch response", rc_switch_info(s).size()},
        {"the rectifier alarm response", rc_alarm_info(s).size()},
        {"the DC analog response", dc_analog_info(s, Encoding::Fixed).size()},
        {"the DC alarm response", dc_alarm_info(s).size()},
        {"the AC parameter response", ac_param_info(s, Encoding::Fixed).size()},
        {"the DC parameter response", dc_param_info(s, Encoding::Fixed).size()},
    };
    // Stops at the first answer that is too long, so a scenario with several of them is told about
    // one at a time.
    for (const auto& r : responses)
        if (r.size > kMaxInfo)
            return std::string(r.what) + " would carry " + std::to_string(r.size) +
                   " bytes, more than a frame holds (2047)";
    return std::string();
}

Json::Value number_json(double v) { return is_no_value(v) ? Json::Value() : Json::Value(v); }

Json::Value values_json(const std::vector<double>& vs) {
    Json::Value a(Json::arrayValue);
    for (double v : vs) a.append(number_json(v));
    return a;
}

// A template because it takes both the vectors of states and the fixed array of switches. Bytes
// are written as decimal numbers, so a state read from "0x1F" comes back as 31.
template <typename Container>
Json::Value states_json(const Container& states) {
    Json::Value a(Json::arrayValue);
    for (std::uint8_t b : states) a.append(Json::UInt(b));
    return a;
}

// The counterpart of Reader::record(): it writes each field of the table, whether or not it still
// has its default, so the output does not depend on later changes of the defaults.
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
    // The range is checked because a FaultKind can hold a number outside the table after a cast;
    // such a kind gets "?", which fault_from_name() does not know.
    return i >= 0 && i < kFaultKinds ? kFaultNames[i] : "?";
}

// Matches the whole text with its case. `out` is left untouched when the name is unknown, so a
// caller must look at the result before using it.
bool fault_from_name(const std::string& name, FaultKind& out) {
    for (int i = 0; i < kFaultKinds; ++i)
        if (name == kFaultNames[i]) {
            out = static_cast<FaultKind>(i);
            return true;
        }
    return false;
}

// A plant that already shows some alarms. The states are set by hand beside the values they go
// with, and nothing here derives one from the other: whoever changes the 176.0 V below must look
// after voltage_a_state too.
Scenario default_scenario() {
    Scenario s;
    s.model = "ZEMP";
    s.dataflag = {0x01, 0x01, 0x11};

    // Two AC units of two channels each: the fixed-point cycle reads the first
    // unit's channel count as the number of AC units, so the two must agree.
    AcUnit ac1;
    ac1.data_id = 11;
    ac1.channels = {ac_channel(176.0, 220.5, 219.8, 50.0, 25.0), ac_channel(221.0, 220.0, 222.3, 49.98, 26.5)};
    ac1.channels[0].voltage_a_state = 1;  // input voltage AB/A too low
    ac1.channels[1].user_alarms[1] = 1;   // ambient temperature
    ac1.current_a = 10.5;
    ac1.current_b = 32.0;
    ac1.current_c = 11.2;
    ac1.current_b_state = 2;  // phase B current above its limit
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
    dc.state = 1;       // output voltage too low
    // Positions count from 0 while the notes count from 1: the 3 at index 1 belongs to fuse 2,
    // just as modules[1] below is module 2.
    dc.fuses = {0, 3};  // battery fuse 2 blown
    dc.user_alarms.assign(10, 0);
    s.dc = {dc};

    s.rectifier.output_voltage = 53.5;
    // The second module carries no current, to agree with the fault set for it on the next line.
    s.rectifier.modules = {rc_module(25, 30.0), rc_module(0, 0.0), rc_module(26, 31.5)};
    s.rectifier.modules[1].fault = 1;                // module 2 failed
    s.rectifier.modules[2].user_alarms = {0, 1, 0};  // module 3: communication fault

    s.ac_params.values = {{285.0, 187.0, 55.0, 45.0, 100.0}};
    s.dc_params.values = {{57.6, 43.2}};
    s.dc_params.user_values = {10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0};
    return s;
}

namespace {

// Works on a local Scenario and moves it to `out` as the last step, so a refused document leaves
// the caller's scenario as it was. `document` is the name put in front of the messages.
bool read_document(const Json::Value& root, const std::string& document, Scenario& out, std::string& error) {
    std::string lines;
    // Gathers the faults of the whole document, one a line, so that they can be mended in one go.
    // The line break goes between entries, not after the last.
    for (const settings::Fault& f : settings::check(scenario_schema(), root))
        lines += (lines.empty() ? "" : "\n") + settings::fault_line(f, document);
    if (!lines.empty()) {
        error = lines;
        return false;
    }
    // Starts from the member defaults of Scenario and not from default_scenario(): a document
    // without "ac" does not get the two built-in AC units.
    Scenario s;
    Reader::scenario(root, s);
    // Must follow the reading, since the encoders work on a Scenario, and the reading must follow
    // the schema check.
    const std::string overflow = frame_overflow(s);
    if (!overflow.empty()) {
        error = document + ": " + overflow;
        return false;
    }
    out = std::move(s);
    return true;
}

}  // namespace

bool parse_scenario(const std::string& json, Scenario& out, std::string& error) {
    Json::Value root;
    std::string why;
    if (!settings::parse_json(json, root, why)) {
        error = "scenario " + why;
        return false;
    }
    return read_document(root, "scenario", out, error);
}

// Differs from parse_scenario() in naming the path in the messages; read_json_file() fills `error`
// itself when the file cannot be read or parsed.
bool load_scenario(const std::string& path, Scenario& out, std::string& error) {
    Json::Value root;
    if (!settings::read_json_file(path, "scenario", root, error)) return false;
    return read_document(root, "scenario " + path, out, error);
}

// Writes the keys that Reader::scenario() reads, so a new scenario field outside the tables has to
// be added in the schema, in the reader and here.
std::string scenario_to_json(const Scenario& s) {
    Json::Value root;
    root["address"] = Json::UInt(s.address);
    root["version"] = Json::UInt(s.version);
    root["data_id"] = Json::UInt(s.data_id);
    root["model"] = s.model;
    root["dataflag"]["ac"] = Json::UInt(s.dataflag.ac);
    root["dataflag"]["dc"] = Json::UInt(s.dataflag.dc);
    root["dataflag"]["rc"] = Json::UInt(s.dataflag.rc);
    // Made an array explicitly: with no units the key would otherwise be missing or null instead
    // of an empty list, and the reader would then not see that the list was meant to be empty.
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
    // from_request is 0 when the group was not given. The schema wants at least 1, so writing the
    // group with a 0 would produce a document that parse_scenario() refuses.
    if (s.rectifier.alarm_modules.from_request != 0) {
        r["alarm_modules"]["count"] = s.rectifier.alarm_modules.count;
        r["alarm_modules"]["from_request"] = s.rectifier.alarm_modules.from_request;
    }
    // The braces build a temporary vector from the array, since values_json() takes a vector.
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
    // Ten significant digits print 49.98 as such, where the writer's default of 17 would show the
    // binary rounding. emitUTF8 keeps letters beyond ASCII in the model readable instead of
    // escaping them.
    w["precision"] = 10;
    w["precisionType"] = "significant";
    w["emitUTF8"] = true;
    return Json::writeString(w, root) + "\n";
}

// Gives the host the ids and the address only, with one entry per unit in the order of the
// scenario. The rectifier has no id of its own in a Scenario, so its object stays empty but
// present.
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

// These do not stop a scenario from loading; the caller decides what to do with them. Three AC
// units whose first has two channels give a warning, two units with two channels do not. The test
// for an empty list guards the access to s.ac[0].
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
