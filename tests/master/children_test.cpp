// The master's children: created from its configuration, found by data id, listed
// for the host.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "testhost/recording_host.h"
#include "master/pmbus_power.h"
#include "tests/master/fake_children.h"

namespace {

using Master = PMBusPower<fakes::AC, fakes::DC, fakes::RC>;

// Names a child by kind and data id, so that a list of children compares as plain text: an AC
// child with id 11 gives "ac11", a null pointer "(empty)". A child of none of the three fake types
// gives "?" and its id, which no expected list holds.
std::string tag(const std::shared_ptr<QORVDevice>& d) {
    if (!d) return "(empty)";
    const std::string id = std::to_string(d->DataId());
    if (dynamic_cast<fakes::AC*>(d.get())) return "ac" + id;
    if (dynamic_cast<fakes::DC*>(d.get())) return "dc" + id;
    if (dynamic_cast<fakes::RC*>(d.get())) return "rc" + id;
    return "?" + id;
}

// Text that does not parse marks the test as failed but does not stop it, and v is returned all
// the same. The caller owns the reader that newCharReader returns, hence the unique_ptr.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

TEST(MasterChildren, InitSettingCreatesAndFindsThem) {
    struct Lookup {
        unsigned id;
        const char* found;
    };
    // The order in `all` is part of the check: AC children, then DC children, then the rectifier.
    // An empty `lookups` means that no lookup is tried for that configuration.
    struct Case {
        const char* name;
        const char* config;
        bool result;
        std::vector<std::string> all;
        std::vector<Lookup> lookups;
    } cases[] = {
        {"two AC, one DC, rectifier",
         R"({"acSetting":[{"data_id":11},{"data_id":12}],"dcSetting":[{"data_id":21}],"rcSetting":{}})",
         true,
         {"ac11", "ac12", "dc21", "rc7"},
         {{11, "ac11"}, {12, "ac12"}, {21, "dc21"}, {99, "(empty)"}}},
        {"no acSetting", R"({"dcSetting":[{"data_id":21}],"rcSetting":{}})", true, {"dc21", "rc7"}, {}},
        {"acSetting an object", R"({"acSetting":{"data_id":11},"rcSetting":{}})", true, {"rc7"}, {{11, "(empty)"}}},
        {"element without data_id", R"({"acSetting":[{}],"rcSetting":{}})", true, {"ac0", "rc7"}, {{0, "ac0"}}},
        {"duplicate ids: the first is found",
         R"({"acSetting":[{"data_id":11,"tag":1},{"data_id":11}],"dcSetting":[{"data_id":11}],"rcSetting":{}})",
         true,
         {"ac11", "ac11", "dc11", "rc7"},
         {{11, "ac11"}}},
        {"the master's own id is the rectifier's, not looked up",
         R"({"dcSetting":[{"data_id":21}],"rcSetting":{}})",
         true,
         {"dc21", "rc7"},
         {{7, "(empty)"}}},
        {"a DC child with the master's id",
         R"({"dcSetting":[{"data_id":7}],"rcSetting":{}})",
         true,
         {"dc7", "rc7"},
         {{7, "dc7"}}},
        {"rcSetting missing: the others stay",
         R"({"acSetting":[{"data_id":11}],"dcSetting":[{"data_id":21}]})",
         false,
         {"ac11", "dc21"},
         {{11, "ac11"}}},
        {"rcSetting null", R"({"acSetting":[{"data_id":11}],"rcSetting":null})", false, {"ac11"}, {}},
        {"the engine refuses", R"({"address":300,"acSetting":[{"data_id":11}],"rcSetting":{}})", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Master m({"ZEMP"});
        // Must stand before InitSetting: the lists expect the rectifier as rc7 although no
        // rcSetting names an id, so the 7 can only come from here.
        m.dataId_ = 7;
        // A false result does not end the case, because the children made before the failure are
        // compared too. Without rcSetting, ac11 and dc21 stay listed; with address 300 the list is
        // empty.
        EXPECT_EQ(m.InitSetting(parse(c.config)), c.result);
        std::vector<std::string> all;
        for (const auto& d : m.GetAllChildVDevices()) all.push_back(tag(d));
        EXPECT_EQ(all, c.all);
        for (const Lookup& l : c.lookups) EXPECT_EQ(tag(m.GetChildVDevice(l.id)), l.found) << l.id;
    }
}

TEST(MasterChildren, ChildrenKnowTheirParentAndTheModelSoFar) {
    RecordingHost host;
    Master m({"ZEMP"});
    m.controller_ = host.controller();
    m.deviceModel_ = "PLANT";
    ASSERT_TRUE(m.InitSetting(parse(R"({"dcSetting":[{"data_id":21}],"rcSetting":{}})")));
    EXPECT_EQ(m.dcDevices_[0]->model, "PLANT");
    // The child's controller_ has to be locked before it can be compared, so a child does not keep
    // the controller alive.
    EXPECT_EQ(m.dcDevices_[0]->controller_.lock(), host.controller());
    EXPECT_EQ(m.rcDevice_->controller_.lock(), host.controller());

    // A second configuration adds children and replaces the rectifier.
    const std::shared_ptr<fakes::RC> first = m.rcDevice_;
    ASSERT_TRUE(m.InitSetting(parse(R"({"dcSetting":[{"data_id":22}],"rcSetting":{}})")));
    EXPECT_EQ(m.dcDevices_.size(), 2u);
    // `first` still holds the old rectifier, so its memory cannot be reused for the new one and
    // unequal pointers do mean another object.
    EXPECT_NE(m.rcDevice_, first);
}

// The text "eleven" cannot be converted to a number, and JsonCpp's exception leaves InitSetting
// uncaught. The child being set up at that moment must not be in acDevices_ by then.
TEST(MasterChildren, UnreadableDataIdPropagatesAndKeepsNoChild) {
    Master m({"ZEMP"});
    EXPECT_THROW(m.InitSetting(parse(R"({"acSetting":[{"data_id":"eleven"}],"rcSetting":{}})")), Json::Exception);
    EXPECT_TRUE(m.acDevices_.empty());
}

// Both a filled blob and a null pointer with length 0 are answered with 1, and neither creates a
// child.
TEST(MasterChildren, MasterTakesAnyStoredBlobAndKeepsNothing) {
    Master m({"ZEMP"});
    const unsigned char bytes[3] = {1, 2, 3};
    EXPECT_EQ(m.LoadFromCache(bytes, 3), 1);
    EXPECT_EQ(m.LoadFromCache(nullptr, 0), 1);
    EXPECT_TRUE(m.GetAllChildVDevices().empty());
}

}  // namespace
