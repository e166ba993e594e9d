// The alarm catalogue against the devices' own tables: each row a device reports
// has exactly one entry, with the device's kind, id and name and a text formed as
// the device forms it; a row added to a device without an entry, or an entry left
// for a row that went, would leave an alarm without a severity or show one that
// never comes. Then a site's severities: an override applied by id or key, and
// every fault of "alarm_severity" refused with the nearest known name. Last, the
// table of docs/alarms.md against the catalogue, so that what an operator reads
// there is what the outlets say.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <json/reader.h>

#include "ac/ac_alarms.h"
#include "dc/dc_alarms.h"
#include "master/master_log_texts.h"
#include "rc/rc_alarms.h"
#include "records/alarm_catalogue.h"
#include "records/alarm_severity.h"
#include "records/record_alarms.h"

namespace {

using records::Severity;

// A row as a device reports it: its type, the row and the text it gives unit u.
struct DeviceRow {
    std::string deviceType;
    int kind;
    std::string key;
    std::string alarmId;
    std::string name;
    std::string (*text)(const zemp::AlarmRow&, std::size_t u);
    const zemp::AlarmRow* row;
};

template <std::string (*Label)(std::size_t)>
std::string labelled(const zemp::AlarmRow& row, std::size_t u) {
    return Label(u) + row.suffix;
}

template <std::size_t N, std::string (*Label)(std::size_t)>
void add(std::vector<DeviceRow>& out, const char* type, const zemp::AlarmRow (&rows)[N]) {
    for (const zemp::AlarmRow& r : rows) out.push_back({type, r.kind, r.key, r.alarmId, r.name, labelled<Label>, &r});
}

std::vector<DeviceRow> device_rows() {
    std::vector<DeviceRow> all;
    add<std::size(zemp::ac::kChannelAlarms), zemp::ac::channel_label>(all, "zemp-ac", zemp::ac::kChannelAlarms);
    add<std::size(zemp::ac::kUnitAlarms), zemp::no_label>(all, "zemp-ac", zemp::ac::kUnitAlarms);
    add<std::size(zemp::ac::kUserAlarms), zemp::ac::input_label>(all, "zemp-ac", zemp::ac::kUserAlarms);
    add<std::size(zemp::dc::kVoltageAlarms), zemp::no_label>(all, "zemp-dc", zemp::dc::kVoltageAlarms);
    add<std::size(zemp::dc::kFuseAlarms), zemp::dc::fuse_label>(all, "zemp-dc", zemp::dc::kFuseAlarms);
    add<std::size(zemp::rc::kModuleFault), zemp::rc::module_label>(all, "zemp-rc", zemp::rc::kModuleFault);
    add<std::size(zemp::rc::kUserAlarms), zemp::rc::ordinal_label>(all, "zemp-rc", zemp::rc::kUserAlarms);
    return all;
}

std::string with_number(std::string form, const std::string& n) {
    const std::string mark = "<n>";
    if (const std::size_t at = form.find(mark); at != std::string::npos) form.replace(at, mark.size(), n);
    return form;
}

TEST(AlarmCatalogue, HasEveryRowOfEveryDeviceExactlyOnce) {
    const std::vector<records::AlarmEntry>& catalogue = records::alarm_catalogue();
    std::vector<int> seen(catalogue.size(), 0);
    const std::vector<DeviceRow> rows = device_rows();
    for (const DeviceRow& d : rows) {
        const std::string where = d.deviceType + " " + d.key;
        int matches = 0;
        for (std::size_t i = 0; i < catalogue.size(); ++i) {
            const records::AlarmEntry& e = catalogue[i];
            if (d.deviceType != e.deviceType || d.key != e.key) continue;
            ++matches;
            ++seen[i];
            EXPECT_EQ(e.kind, d.kind) << where;
            EXPECT_EQ(e.alarmId, d.alarmId) << where;
            EXPECT_EQ(e.name, d.name) << where;
            for (std::size_t u : {0u, 1u, 11u})
                EXPECT_EQ(with_number(e.text, std::to_string(u + 1)), d.text(*d.row, u)) << where << " unit " << u;
        }
        EXPECT_EQ(matches, 1) << where;
        ASSERT_NE(records::find_alarm(d.deviceType, d.key), nullptr) << where;
        EXPECT_EQ(records::find_alarm(d.deviceType, d.key)->key, d.key) << where;
    }

    // The master's own alarm, as it raises it.
    namespace m = zemp::master::log;
    const records::AlarmEntry* model = records::find_alarm("zemp", m::kModelAlarmKey);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->kind, m::kModelAlarmKind);
    EXPECT_STREQ(model->alarmId, m::kModelAlarmId);
    EXPECT_STREQ(model->name, m::kModelAlarmName);
    EXPECT_EQ(model->text, std::string(m::kModelAlarmDriver) + "<driver type>" + m::kModelAlarmDetected + "<model>");
    ++seen[static_cast<std::size_t>(model - catalogue.data())];

    for (std::size_t i = 0; i < catalogue.size(); ++i)
        EXPECT_EQ(seen[i], 1) << catalogue[i].deviceType << " " << catalogue[i].key << ": no such row, or twice";
}

TEST(AlarmCatalogue, GivesEveryEntryASeverityAndAnEnglishName) {
    std::set<std::string> keys;
    for (const records::AlarmEntry& e : records::alarm_catalogue()) {
        const std::string where = std::string(e.deviceType) + " " + e.key;
        EXPECT_TRUE(records::severity_named(records::severity_text(e.severity)) == e.severity) << where;
        ASSERT_NE(e.nameEn, nullptr) << where;
        EXPECT_NE(std::string(e.nameEn), "") << where;
        for (const unsigned char c : std::string(e.nameEn)) EXPECT_LT(c, 0x80) << where << ": not English";
        // A site sets one row by its key: a key may not stand for two rows.
        EXPECT_TRUE(keys.insert(e.key).second) << where << ": key used twice";
    }
}

TEST(AlarmCatalogue, RanksThePlantsOwnFaultsAboveModuleAndUserDefinedAlarms) {
    // What stops or threatens the DC supply, against what only tells of a module's
    // communication or a user-defined state.
    const std::vector<std::pair<const char*, const char*>> plant = {
        {"zemp-dc", "DC_0"}, {"zemp-dc", "DC_1"}, {"zemp-dc", "DC_3"}, {"zemp-rc", "RC_0"}};
    const std::vector<std::pair<const char*, const char*>> lesser = {
        {"zemp-rc", "DUZE_RC_1"}, {"zemp-ac", "p40_44_0"}, {"zemp-ac", "p40_44_1"}, {"zemp-ac", "p40_44_2"}};
    for (const auto& [pt, pk] : plant)
        for (const auto& [lt, lk] : lesser)
            EXPECT_TRUE(records::worse(records::default_severity(pt, pk), records::default_severity(lt, lk)))
                << pk << " against " << lk;
    EXPECT_EQ(records::default_severity("zemp-dc", "DC_0"), Severity::Critical);
}

TEST(AlarmCatalogue, LooksUpByDeviceTypeAndKeyOrById) {
    EXPECT_EQ(records::find_alarm("zemp-dc", "AC_0"), nullptr);   // another device's key
    EXPECT_EQ(records::find_alarm("zemp-ac", "AC_11"), nullptr);  // the AC keys skip 11
    EXPECT_EQ(records::find_alarm("", ""), nullptr);
    // A stored record's alarm, by the record's data id.
    EXPECT_EQ(records::find_record_alarm(5258, "DC_3"), records::find_alarm("zemp-dc", "DC_3"));
    EXPECT_EQ(records::find_record_alarm(5259, "DC_3"), nullptr);
    EXPECT_EQ(records::find_record_alarm(0, "device_model"), nullptr);
    EXPECT_EQ(records::default_severity("zemp-xx", "X_0"), records::kUnlistedSeverity);

    const std::vector<const records::AlarmEntry*> fuse = records::alarms_with_id("06001");
    std::vector<std::string> keys;
    for (const records::AlarmEntry* e : fuse) keys.push_back(e->key);
    EXPECT_EQ(keys, (std::vector<std::string>{"p40_44_0", "p40_44_1", "p40_44_2", "DC_3"}));
    EXPECT_EQ(records::alarms_with_id("06029").size(), 9u);
    EXPECT_TRUE(records::alarms_with_id("6001").empty());
}

TEST(AlarmCatalogue, FindsTheAlarmsOfAStoredRecord) {
    // A DC record with its voltage low and the second of its two fuses blown.
    unsigned char record[sizeof(tele_c_zemp_dc)] = {};
    record[offsetof(tele_c_zemp_dc, dc_state)] = 1;
    record[offsetof(tele_c_zemp_dc, alert_m_count)] = 2;
    record[offsetof(tele_c_zemp_dc, alert_m) + 1] = 3;
    std::vector<RecordAlarm> held;
    ASSERT_TRUE(record_alarms(5258, record, sizeof record, held));
    ASSERT_EQ(held.size(), 2u);
    const std::vector<std::pair<Severity, std::string>> expect = {{Severity::Critical, "1"}, {Severity::Major, "2"}};
    for (std::size_t i = 0; i < held.size(); ++i) {
        const records::AlarmEntry* e = records::find_record_alarm(5258, held[i].key);
        ASSERT_NE(e, nullptr) << held[i].key;
        EXPECT_EQ(e->alarmId, held[i].alarmId);
        EXPECT_EQ(e->name, held[i].name);
        EXPECT_EQ(with_number(e->text, expect[i].second), held[i].text);
        EXPECT_EQ(e->severity, expect[i].first) << held[i].key;
    }
}

TEST(SeverityWords, ReadAsTheyAreWrittenAndNoOthers) {
    for (Severity s : records::kSeverities) EXPECT_EQ(records::severity_named(records::severity_text(s)), s);
    for (const char* word : {"Critical", "crit", "", "major ", "cleared", "indeterminate"})
        EXPECT_FALSE(records::severity_named(word).has_value()) << word;
    EXPECT_TRUE(records::worse(Severity::Critical, Severity::Major));
    EXPECT_FALSE(records::worse(Severity::Warning, Severity::Minor));
}

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << text << ": " << errors;
    return v;
}

TEST(SiteSeverities, OverrideByIdOrKeyAndLeaveTheRest) {
    struct Case {
        const char* config;
        std::vector<std::tuple<const char*, const char*, Severity>> expect;
    };
    const Case cases[] = {
        {R"({})", {{"zemp-dc", "DC_0", Severity::Critical}, {"zemp-rc", "DUZE_RC_1", Severity::Minor}}},
        {R"(null)", {{"zemp-dc", "DC_1", Severity::Major}}},
        // An id sets every row that carries it, on every device.
        {R"({"06008": "warning"})", {{"zemp-dc", "DC_0", Severity::Warning}, {"zemp-dc", "DC_1", Severity::Major}}},
        {R"({"06001": "critical"})",
         {{"zemp-dc", "DC_3", Severity::Critical},
          {"zemp-ac", "p40_44_1", Severity::Critical},
          {"zemp-ac", "AC_0", Severity::Major}}},
        // A key sets its row alone, and wins over its id whatever the order.
        {R"({"DC_3": "critical", "06001": "warning"})",
         {{"zemp-dc", "DC_3", Severity::Critical},
          {"zemp-ac", "p40_44_0", Severity::Warning},
          {"zemp-ac", "p40_44_2", Severity::Warning}}},
        {R"({"06029": "major", "AC_18": "warning"})",
         {{"zemp-ac", "AC_12", Severity::Major}, {"zemp-ac", "AC_18", Severity::Warning}}},
        {R"({"70319": "minor"})", {{"zemp", "device_model", Severity::Minor}}},
    };
    for (const Case& c : cases) {
        std::vector<settings::Fault> faults;
        const records::AlarmSeverities site = records::AlarmSeverities::read(parse(c.config), "alarm_severity", faults);
        EXPECT_TRUE(faults.empty()) << c.config << ": " << (faults.empty() ? "" : faults[0].text);
        for (const auto& [type, key, severity] : c.expect) {
            EXPECT_EQ(site.of(type, key), severity) << c.config << " " << key;
            EXPECT_EQ(site.of(*records::find_alarm(type, key)), severity) << c.config << " " << key;
        }
    }
    // An unlisted alarm keeps the unlisted severity, whatever is overridden.
    std::vector<settings::Fault> faults;
    const records::AlarmSeverities site = records::AlarmSeverities::read(parse(R"({"06001": "warning"})"), "", faults);
    EXPECT_EQ(site.of("zemp-ac", "p40_44_9"), records::kUnlistedSeverity);
}

TEST(SiteSeverities, RefuseUnknownNamesWithTheNearestAndBadWords) {
    struct Case {
        const char* config;
        std::vector<std::string> lines;  // every fault, as fault_line writes it
    };
    const Case cases[] = {
        {R"({"06O08": "critical"})",
         {R"(site.json: "alarm_severity.06O08": unknown alarm id or key; did you mean "06008"?)"}},
        {R"({"6008": "critical"})",
         {R"(site.json: "alarm_severity.6008": unknown alarm id or key; did you mean "06008"?)"}},
        {R"({"dc_3": "major"})",
         {R"(site.json: "alarm_severity.dc_3": unknown alarm id or key; did you mean "DC_3"?)"}},
        {R"({"99999": "minor"})", {R"(site.json: "alarm_severity.99999": unknown alarm id or key)"}},
        {R"({"06008": "severe", "06009": 2})",
         {R"(site.json: "alarm_severity.06008": must be one of "critical", "major", "minor", "warning", not the text "severe")",
          R"(site.json: "alarm_severity.06009": must be one of "critical", "major", "minor", "warning", not 2)"}},
        {R"(["06008"])",
         {R"(site.json: "alarm_severity": must be an object from alarm ids or keys to severities, not a list)"}},
        // A good override beside a bad one is not applied either: the site is told first.
        {R"({"06008": "warning", "0600": "minor"})",
         {R"(site.json: "alarm_severity.0600": unknown alarm id or key; did you mean "06001"?)"}},
    };
    for (const Case& c : cases) {
        std::vector<settings::Fault> faults;
        const records::AlarmSeverities site = records::AlarmSeverities::read(parse(c.config), "alarm_severity", faults);
        std::vector<std::string> lines;
        for (const settings::Fault& f : faults) lines.push_back(settings::fault_line(f, "site.json"));
        EXPECT_EQ(lines, c.lines) << c.config;
        EXPECT_FALSE(site.overridden()) << c.config;
        EXPECT_EQ(site.of("zemp-dc", "DC_0"), Severity::Critical) << c.config;
    }
}

// docs/alarms.md's table: one line per entry, "| device | key | id | kind | name |
// English name | text | severity |".
TEST(AlarmCatalogue, IsTheTableTheDocumentationShows) {
    std::ifstream in(std::string(ZEMP_SOURCE_DIR) + "/docs/alarms.md");
    ASSERT_TRUE(in) << "docs/alarms.md";
    std::map<std::string, std::vector<std::string>> shown;  // "<device> <key>" -> cells
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| `zemp", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        std::string cell;
        while (std::getline(row, cell, '|')) {
            const std::size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            cell = a == std::string::npos ? "" : cell.substr(a, b - a + 1);
            if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
            cells.push_back(cell);
        }
        ASSERT_EQ(cells.size(), 8u) << line;
        EXPECT_TRUE(shown.emplace(cells[0] + " " + cells[1], cells).second) << line << ": twice";
    }
    for (const records::AlarmEntry& e : records::alarm_catalogue()) {
        const std::string id = std::string(e.deviceType) + " " + e.key;
        const auto it = shown.find(id);
        if (it == shown.end()) {
            ADD_FAILURE() << id << ": not in docs/alarms.md";
            continue;
        }
        const std::vector<std::string>& c = it->second;
        EXPECT_EQ(c[2], e.alarmId) << id;
        EXPECT_EQ(c[3], std::to_string(e.kind)) << id;
        EXPECT_EQ(c[4], e.name) << id;
        EXPECT_EQ(c[5], e.nameEn) << id;
        EXPECT_EQ(c[6], e.text) << id;
        EXPECT_EQ(c[7], records::severity_text(e.severity)) << id;
        shown.erase(it);
    }
    for (const auto& [id, cells] : shown) ADD_FAILURE() << id << ": in docs/alarms.md, not in the catalogue";
}

}  // namespace
