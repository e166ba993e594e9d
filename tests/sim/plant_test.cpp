// The plant answering request frames: every request of both polling cycles,
// refusals, silence, and each fault it can inject.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "frame/frame_codec.h"
#include "sim/plant.h"

namespace {

using sim::FaultKind;

// Defaults to address 1, which the default scenario answers, and VER 0x20. The result ends in
// '\r', so tests that edit a frame's tail must count that character.
std::string request(std::uint8_t cid1, std::uint8_t cid2, std::vector<std::uint8_t> info = {}, std::uint8_t adr = 1) {
    return frame::encode(0x20, adr, cid1, cid2, info.data(), info.size());
}

// Decodes a whole response frame ('~' ... '\r'); false, with the reason in `why`
// when given, for one the host drops.
bool decode(const std::string& response, frame::Frame& out, FrameDrop* why = nullptr) {
    // A silent answer is an empty string, and back() on one is undefined, so the empty test has to
    // come first. Both cases report BadLength without reaching the codec.
    if (response.empty() || response.back() != '\r') {
        if (why) *why = FrameDrop::BadLength;
        return false;
    }
    // The codec takes the frame with its '~' but without the '\r', hence size() - 1.
    return frame::decode(response.data(), response.size() - 1, out, why);
}

struct Request {
    std::uint8_t cid1, cid2;
    std::vector<std::uint8_t> info;
};

// The requests of the fixed-point cycle and of the floating-point cycle.
const Request kBothCycles[] = {
    {0x40, 0x42, {0x01}}, {0x40, 0x44, {0x01}}, {0x41, 0x42, {}},     {0x41, 0x43, {}},     {0x41, 0x44, {}},
    {0x42, 0x42, {0xFF}}, {0x42, 0x42, {0x01}}, {0x42, 0x42, {}},     {0x42, 0x44, {0xFF}}, {0x40, 0x47, {}},
    {0x42, 0x47, {}},     {0x40, 0x51, {}},     {0x40, 0x41, {0xFF}}, {0x40, 0x43, {0xFF}}, {0x40, 0x44, {0xFF}},
    {0x41, 0x41, {}},     {0x42, 0x41, {}},     {0x42, 0x44, {}},     {0x40, 0x46, {}},     {0x42, 0x46, {}},
};

TEST(Plant, AnswersEveryRequestOfBothCyclesWithAGoodFrame) {
    const sim::Scenario s = sim::default_scenario();
    // One plant serves the whole table, so the request count at the end must equal the table's 20
    // entries.
    sim::Plant plant(s);
    for (const Request& r : kBothCycles) {
        SCOPED_TRACE(frame::to_hex(&r.cid1, 1) + "/" + frame::to_hex(&r.cid2, 1));
        const std::string answer = plant.answer(request(r.cid1, r.cid2, r.info));
        frame::Frame f;
        ASSERT_TRUE(decode(answer, f)) << answer;
        EXPECT_EQ(f.ver, 0x20);
        EXPECT_EQ(f.adr, 1);
        EXPECT_EQ(f.cid1, r.cid1);
        EXPECT_EQ(f.cid2, 0) << "RTN";
        sim::Bytes info;
        // The expected INFO comes from the same scenario through the static responseInfo, so this
        // compares what the frame carries with what was built. It does not pin the byte layout;
        // the tests with literal offsets do that.
        ASSERT_TRUE(sim::Plant::responseInfo(s, r.cid1, r.cid2, r.info, info));
        EXPECT_EQ(f.info, info);
        // Without this, a responseInfo that produced nothing would still match an empty frame.
        EXPECT_FALSE(f.info.empty());
    }
    EXPECT_EQ(plant.requests(), sizeof kBothCycles / sizeof kBothCycles[0]);
    EXPECT_TRUE(plant.injected().empty());
}

TEST(Plant, TheAcResponsesNameTheUnitCountOnlyWhenAskedForEveryUnit) {
    const sim::Scenario s = sim::default_scenario();
    sim::Bytes group, every;
    ASSERT_TRUE(sim::Plant::responseInfo(s, 0x40, 0x44, {0x01}, group));
    ASSERT_TRUE(sim::Plant::responseInfo(s, 0x40, 0x44, {0xFF}, every));
    ASSERT_EQ(every.size(), group.size() + 1);
    EXPECT_EQ(every[1], 2);  // two AC units
    // After DATAFLAG and the unit count in one answer, and after DATAFLAG alone in the other, the
    // remaining bytes must be identical.
    EXPECT_EQ(sim::Bytes(every.begin() + 2, every.end()), sim::Bytes(group.begin() + 1, group.end()));
}

TEST(Plant, AnswersInTheScenariosVersionAndAddress) {
    // A bare Scenario, not the default one: it has no rectifier modules, which gives the zero
    // count at the end of the expected INFO.
    sim::Scenario s;
    s.address = 7;
    s.version = 0x21;
    s.rectifier.output_voltage = 53.5;
    sim::Plant plant(s);
    frame::Frame f;
    ASSERT_TRUE(decode(plant.answer(request(0x41, 0x42, {}, 7)), f));
    EXPECT_EQ(f.ver, 0x21);
    EXPECT_EQ(f.adr, 7);
    // DATAFLAG 00, then 53.5 V as 535 tenths, 0x0217 with the high byte first, then a module count
    // of 0.
    EXPECT_EQ(f.info, (sim::Bytes{0x00, 0x02, 0x17, 0x00}));
    EXPECT_EQ(plant.answer(request(0x41, 0x42, {}, 1)), "");
    // The request of the wire's worked example, to the default plant.
    sim::Plant standard(sim::default_scenario());
    // A literal frame, so this request does not depend on frame::encode. E002 is the LENGTH: LENID
    // 002 counts the two hex digits of the single INFO byte 01, and E is its LCHKSUM.
    ASSERT_TRUE(decode(standard.answer("~20014042E00201FD3B\r"), f));
    EXPECT_EQ(f.cid1, 0x40);
    EXPECT_EQ(f.info[1], 2);
}

TEST(Plant, RefusesWhatItCannotServe) {
    std::string badChecksum = request(0x40, 0x42, {0x01});
    // size() - 2 is the last CHKSUM digit, just before '\r'. Swapping it for another hex digit,
    // here FD3B to FD30, keeps the frame readable, so the refusal is for the sum and not for a
    // character that is not hex.
    badChecksum[badChecksum.size() - 2] = badChecksum[badChecksum.size() - 2] == '0' ? '1' : '0';
    // LENID 003 would need LCHKSUM D. The CHKSUM no longer fits the changed text either, so
    // expecting 0x03 also fixes the order: the length is judged before the sum.
    std::string badLength = "~20014042E00301FD3B\r";  // LCHKSUM E does not fit LENID 003
    // The split between refusal and silence is the address: a broken frame whose address reads as
    // the plant's own gets an RTN, while one for another address, or with no readable address,
    // gets nothing.
    const struct {
        const char* name;
        std::string request;
        int rtn;  // -1: no answer
    } cases[] = {
        {"unknown CID2", request(0x40, 0x99), 0x04},
        {"no AC switches for the DC part", request(0x42, 0x43), 0x04},
        {"unknown CID1", request(0x46, 0x42), 0x04},
        {"bad CHKSUM", badChecksum, 0x02},
        {"bad LCHKSUM", badLength, 0x03},
        {"not hex", "~200140420000FDZZ\r", 0x05},
        {"cut request", "~20014042E00201\r", 0x05},
        {"another address", request(0x40, 0x42, {0x01}, 2), -1},
        {"no frame", "hello\r", -1},
        {"unreadable address", "~20\r", -1},
        {"empty", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh plant for each case, so requests() is exactly 0 or 1.
        sim::Plant plant(sim::default_scenario());
        const std::string answer = plant.answer(c.request);
        if (c.rtn < 0) {
            EXPECT_EQ(answer, "");
            // Requests the plant ignores are not counted. A request silenced by an injected fault
            // is, as fault_check shows.
            EXPECT_EQ(plant.requests(), 0u);
            continue;
        }
        frame::Frame f;
        ASSERT_TRUE(decode(answer, f)) << answer;
        // In a response the CID2 position carries the RTN.
        EXPECT_EQ(f.cid2, c.rtn);
        EXPECT_TRUE(f.info.empty());
        EXPECT_EQ(plant.requests(), 1u);
    }
}

TEST(Plant, ServesAFullRectifierGroupWhoseFloatingPointAnswerWouldNotFitAFrame) {
    // 255 modules, the most a count byte names: the fixed-point analog answer holds
    // about 1280 bytes, the floating-point one would hold about 2300, more than a
    // frame does.
    sim::Scenario s = sim::default_scenario();
    // With 5 bytes a module the analog answer holds 4 + 255 * 5 = 1279 bytes. LENID has three hex
    // digits and counts INFO characters, two for each byte, so a frame ends at 4095 characters or
    // 2047 bytes.
    s.rectifier.modules.resize(255, s.rectifier.modules.front());
    sim::Scenario parsed;
    std::string error;
    // Going through JSON and back shows that the parser accepts 255 modules too, not only the
    // plant.
    ASSERT_TRUE(sim::parse_scenario(sim::scenario_to_json(s), parsed, error)) << error;
    sim::Plant plant(parsed);
    for (const std::uint8_t cid2 : {0x42, 0x43, 0x44}) {
        SCOPED_TRACE(cid2);
        frame::Frame f;
        ASSERT_TRUE(decode(plant.answer(request(0x41, cid2)), f));
        EXPECT_EQ(f.cid2, 0);
        ASSERT_GT(f.info.size(), 2u);
    }
    frame::Frame fixed;
    ASSERT_TRUE(decode(plant.answer(request(0x41, 0x42)), fixed));
    EXPECT_EQ(fixed.info[3], 255);  // DATAFLAG, the output voltage, then the count
    frame::Frame floating;
    ASSERT_TRUE(decode(plant.answer(request(0x41, 0x41)), floating));
    // An answer too long for a frame is refused with RTN 0x06 and no INFO, rather than truncated.
    EXPECT_EQ(floating.cid2, 0x06);
    EXPECT_TRUE(floating.info.empty());
}

TEST(Plant, AcceptsARequestWithoutItsCarriageReturnAndInLowerCase) {
    sim::Plant plant(sim::default_scenario());
    std::string r = request(0x41, 0x44);
    r.pop_back();
    // The body of this request, 200141440000, has no letters, so only the CHKSUM changes, from
    // FDB0 to fdb0. The cast matters because tolower is undefined for negative char values.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    frame::Frame f;
    EXPECT_TRUE(decode(plant.answer(r), f));
    EXPECT_EQ(f.cid2, 0);
}

// Each fault, named for the second request (an AC analog request of the
// fixed-point cycle); the first and third requests are answered normally.
struct FaultCase {
    FaultKind kind;
    // Gets the faulted answer and the answer a plant without faults gives to the same request.
    std::function<void(const std::string& answer, const std::string& normal)> check;
};

void fault_check(const FaultCase& c) {
    sim::Scenario s = sim::default_scenario();
    // Request numbers start at 1, so this hits the second answer() call below. An extra call to
    // this plant before it would move the fault onto another check.
    s.faults.at = {{2, c.kind}};
    sim::Plant plant(s);
    sim::Plant clean(sim::default_scenario());
    const std::string ac = request(0x40, 0x42, {0x01});
    const std::string normal = clean.answer(ac);
    EXPECT_EQ(plant.answer(ac), normal);
    c.check(plant.answer(ac), normal);
    EXPECT_EQ(plant.answer(ac), normal);
    EXPECT_EQ(plant.requests(), 3u);
    // Comparing the whole map shows that the fault was recorded once and that no other kind was.
    EXPECT_EQ(plant.injected(), (std::map<std::string, unsigned>{{sim::fault_name(c.kind), 1}}));
}

TEST(PlantFaults, EachKindByRequestNumber) {
    const FaultCase cases[] = {
        {FaultKind::BadChecksum,
         [](const std::string& a, const std::string& normal) {
             frame::Frame f;
             // Starts at a value that is not the expected reason, so a decode that fails without
             // setting it does not pass.
             FrameDrop why = FrameDrop::Count;
             EXPECT_FALSE(decode(a, f, &why));
             EXPECT_EQ(why, FrameDrop::BadChecksum);
             // The last five characters are the four CHKSUM digits and '\r'; everything before
             // them must be untouched.
             EXPECT_EQ(a.substr(0, a.size() - 5), normal.substr(0, normal.size() - 5));
         }},
        {FaultKind::CutFrame,
         [](const std::string& a, const std::string& normal) {
             EXPECT_EQ(a, normal.substr(0, normal.size() / 2));
             // The host's assembler sees a frame that the next one cuts off.
             frame::Assembler asm_;
             for (char ch : a) EXPECT_EQ(asm_.feed(static_cast<std::uint8_t>(ch)), frame::Assembler::Event::None);
             // Half a frame has no '\r', so the assembler stays waiting and reports the loss only
             // when the next '~' arrives.
             EXPECT_EQ(asm_.feed('~'), frame::Assembler::Event::Dropped);
             EXPECT_EQ(asm_.dropped(), FrameDrop::Cut);
         }},
        {FaultKind::Garbage,
         [](const std::string& a, const std::string& normal) {
             ASSERT_GT(a.size(), normal.size());
             EXPECT_EQ(a.substr(a.size() - normal.size()), normal);
             // A '~' in the noise would start a frame of its own, and the assembler would no
             // longer skip exactly the added bytes.
             EXPECT_EQ(a.substr(0, a.size() - normal.size()).find('~'), std::string::npos);
             frame::Assembler asm_;
             std::size_t frames = 0;
             for (char ch : a) frames += asm_.feed(static_cast<std::uint8_t>(ch)) == frame::Assembler::Event::Frame;
             EXPECT_EQ(frames, 1u);
             EXPECT_EQ(asm_.skipped(), a.size() - normal.size());
         }},
        {FaultKind::Silence, [](const std::string& a, const std::string&) { EXPECT_EQ(a, ""); }},
        {FaultKind::WrongCid1,
         [](const std::string& a, const std::string& normal) {
             frame::Frame f, n;
             ASSERT_TRUE(decode(a, f));
             ASSERT_TRUE(decode(normal, n));
             EXPECT_EQ(f.cid1, 0x41);
             // The frame still decodes, so its CHKSUM was made for the wrong CID1. Only a host
             // that compares CID1 with its request can notice.
             EXPECT_EQ(f.info, n.info);
         }},
        {FaultKind::ErrorRtn,
         [](const std::string& a, const std::string&) {
             frame::Frame f;
             ASSERT_TRUE(decode(a, f));
             EXPECT_EQ(f.cid1, 0x40);
             EXPECT_EQ(f.cid2, 0x06);
             EXPECT_TRUE(f.info.empty());
         }},
        {FaultKind::CountChange,
         [](const std::string& a, const std::string& normal) {
             frame::Frame f, n;
             ASSERT_TRUE(decode(a, f));
             ASSERT_TRUE(decode(normal, n));
             // The first unit's channel count, which also stands for the unit count.
             EXPECT_EQ(n.info[1], 2);
             EXPECT_EQ(f.info[1], 3);
             // The INFO grows along with the count, so the answer is a well-formed one for a
             // larger unit, not a frame with a wrong count byte.
             EXPECT_GT(f.info.size(), n.info.size());
         }},
    };
    // When kFaultKinds grows, this stops the build until the new kind has a case here.
    static_assert(sizeof cases / sizeof cases[0] == sim::kFaultKinds, "every fault kind");
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(sim::fault_name(c.kind));
        fault_check(c);
    }
}

TEST(PlantFaults, CountChangeReachesEveryCountedResponse) {
    const struct {
        Request r;
        std::size_t at;  // INFO offset of the count
        int normal;
    } cases[] = {
        {{0x40, 0x41, {0xFF}}, 2, 2},                            // first AC unit's channels, after the unit count
        {{0x40, 0x44, {0x01}}, 1, 2}, {{0x41, 0x42, {}}, 3, 3},  // rectifier modules
        {{0x41, 0x43, {}}, 1, 3},     {{0x41, 0x44, {}}, 1, 3}, {{0x42, 0x42, {0xFF}}, 1, 1},  // DC units
        {{0x42, 0x44, {0xFF}}, 1, 1},
    };
    for (const auto& c : cases) {
        sim::Scenario s = sim::default_scenario();
        // Each case has its own plant, so its single request is number 1 and takes the fault.
        s.faults.at = {{1, FaultKind::CountChange}};
        sim::Plant plant(s);
        frame::Frame f;
        ASSERT_TRUE(decode(plant.answer(request(c.r.cid1, c.r.cid2, c.r.info)), f));
        ASSERT_GT(f.info.size(), c.at);
        // The int casts make the message print numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(f.info[c.at], c.normal + 1) << int(c.r.cid1) << "/" << int(c.r.cid2);
        EXPECT_EQ(plant.injected().at("count_change"), 1u);
    }
}

// A unit that leaves modules out of its alarm answer from a request on: only that
// answer, and only from then.
TEST(Plant, AnswersForFewerAlarmModulesFromTheRequestNamed) {
    sim::Scenario s = sim::default_scenario();  // three modules, module 2 in fault
    // Reads as one module from request 3 on, not as modules 1 and 3. The number counts requests of
    // every kind: the alarm request that first gets the short answer is the plant's third request
    // but only its second for alarms.
    s.rectifier.alarm_modules = {1, 3};
    sim::Plant plant(s);
    const struct {
        Request r;
        std::size_t at;  // INFO offset of the module count
        int modules;
        std::size_t infoSize;
    } asked[] = {
        {{0x41, 0x44, {}}, 1, 3, 2 + 3 * 5},  // request 1: before
        {{0x41, 0x42, {}}, 3, 3, 4 + 3 * 5},  // 2
        {{0x41, 0x44, {}}, 1, 1, 2 + 5},      // 3: from here on
        {{0x41, 0x43, {}}, 1, 3, 2 + 3 * 5},  // 4: the switch answer covers all
        {{0x41, 0x42, {}}, 3, 3, 4 + 3 * 5},  // 5: so does the analog one
        {{0x41, 0x44, {}}, 1, 1, 2 + 5},      // 6
    };
    for (const auto& a : asked) {
        SCOPED_TRACE(int(a.r.cid2));
        frame::Frame f;
        ASSERT_TRUE(decode(plant.answer(request(a.r.cid1, a.r.cid2, a.r.info)), f));
        ASSERT_EQ(f.info.size(), a.infoSize);
        EXPECT_EQ(f.info[a.at], a.modules);
    }
    // The shorter alarm answer is scenario behaviour and does not count as an injected fault.
    EXPECT_TRUE(plant.injected().empty());
}

TEST(PlantFaults, CountChangeLeavesResponsesWithoutACountAlone) {
    sim::Scenario s = sim::default_scenario();
    // At rate 1.0 the fault is due on every request, so an unchanged answer means there was no
    // count to change. The last request, with an unknown CID2, covers a refusal.
    s.faults.rates[FaultKind::CountChange] = 1.0;
    sim::Plant plant(s);
    sim::Plant clean(sim::default_scenario());
    for (const Request& r : {Request{0x40, 0x47, {}}, Request{0x42, 0x47, {}}, Request{0x40, 0x51, {}},
                             Request{0x40, 0x43, {0xFF}}, Request{0x40, 0x99, {}}})
        EXPECT_EQ(plant.answer(request(r.cid1, r.cid2, r.info)), clean.answer(request(r.cid1, r.cid2, r.info)));
    EXPECT_TRUE(plant.injected().empty());
}

// Which of n requests of a plant got an answer different from the clean one.
std::vector<bool> troubled(const sim::Scenario& s, int n) {
    sim::Plant plant(s);
    // The comparison is with the default scenario, so s may differ from it only in its faults; any
    // other difference in the analog answer would mark every request.
    sim::Plant clean(sim::default_scenario());
    std::vector<bool> out;
    for (int i = 0; i < n; ++i) {
        const std::string r = request(0x41, 0x42);
        out.push_back(plant.answer(r) != clean.answer(r));
    }
    return out;
}

TEST(PlantFaults, RatesAreSeededAndDeterministic) {
    sim::Scenario s = sim::default_scenario();
    s.faults.rates = {{FaultKind::Silence, 0.1}, {FaultKind::BadChecksum, 0.2}};
    s.faults.seed = 42;
    const std::vector<bool> first = troubled(s, 1000);
    // Each call builds a new plant, which starts its draws again from the seed.
    EXPECT_EQ(troubled(s, 1000), first);

    sim::Plant plant(s);
    for (int i = 0; i < 1000; ++i) plant.answer(request(0x41, 0x42));
    // The limits lie about four standard deviations from the mean: roughly 9.5 for 100 silences
    // and 12.6 for 200 bad checksums. A changed generator or draw order should therefore still
    // pass.
    const auto injected = plant.injected();
    // About 100 and 200 of 1000; the seed makes it the same numbers every run.
    EXPECT_GT(injected.at("silence"), 60u);
    EXPECT_LT(injected.at("silence"), 140u);
    EXPECT_GT(injected.at("bad_checksum"), 150u);
    EXPECT_LT(injected.at("bad_checksum"), 250u);

    s.faults.seed = 43;
    EXPECT_NE(troubled(s, 1000), first);

    // A fault named for one request moves none of the drawn ones.
    s.faults.seed = 42;
    s.faults.at = {{500, FaultKind::Garbage}};
    std::vector<bool> named = troubled(s, 1000);
    // Index 499 is request 500, since the plant numbers from 1 and the vector from 0.
    EXPECT_TRUE(named[499]);
    // With that one entry put back, all the others must match, so naming a fault must not shift
    // the draws for the requests after it.
    named[499] = first[499];
    EXPECT_EQ(named, first);
}

}  // namespace
