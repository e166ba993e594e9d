// The master's polling rounds as data: the states a round passes through, the request
// written in each, and what sets the fixed-point round (ZEMP) apart from the template's
// floating-point round.
//
// A round is a chain of request/response exchanges. The state, kept in the engine's
// cmdState_, names the response awaited; each request below is written right after
// its state is set. Both rounds share the states and the order of the parts: AC
// distribution, rectifier group, DC distribution, then the AC and DC parameters that
// the rectifier keeps. Which optional request comes next follows the DATAFLAG of the
// part's analog response (and the master's own readiness); that logic is the same
// in both rounds and lives in PMBusPower. What differs is written once, in the
// request table's two columns and in one Cycle description per round.
#pragma once

namespace zemp {

// The response a round awaits. The numbers are part of the device's state as the
// host sees it and never change.
enum CycleState : int {
    AC_ANALOG = 0,
    AC_SWITCH = 1,  // floating-point round only
    AC_ALARM = 2,
    AC_PARAM = 3,
    RC_ANALOG = 4,
    RC_SWITCH = 5,
    RC_ALARM = 6,
    DC_ANALOG = 7,
    DC_ALARM = 8,
    DC_PARAM = 9,
    MODEL_CHECK = 14,  // floating-point round only
};

// CID1: the part of the plant a request names.
constexpr unsigned char kCidAc = 0x40;
constexpr unsigned char kCidRc = 0x41;
constexpr unsigned char kCidDc = 0x42;

// CID2: the data set.
constexpr unsigned char kAnalogFloat = 0x41;
constexpr unsigned char kAnalogFixed = 0x42;
constexpr unsigned char kSwitches = 0x43;
constexpr unsigned char kAlarms = 0x44;
constexpr unsigned char kParamsFloat = 0x46;
constexpr unsigned char kParamsFixed = 0x47;
constexpr unsigned char kIdentify = 0x51;

// DATAFLAG, INFO[0] of an analog response.
constexpr unsigned char kFlagAlarms = 0x01;    // ask for the part's alarm states
constexpr unsigned char kFlagSwitches = 0x10;  // ask for the switch states

// The number of model bytes at the start of the identification block.
constexpr int kModelBytes = 20;

// The protocol version at which some requests carry a command group.
constexpr unsigned char kVersionWithGroup = 0x21;

// A request's INFO: empty or one command-group byte. The master supplies two bytes
// (CommandGroups): ZEMP its commandGroups_ {1, 0xFF}; the template its
// commandGroup_ 0xFF for both.
enum class Info : unsigned char {
    None,          // empty
    Group,         // the first group byte
    AllGroups,     // the second group byte
    GroupFromV21,  // the first group byte at protocol version 0x21, else empty
};

struct Request {
    unsigned char cid1 = 0;
    unsigned char cid2 = 0;  // 0: the round makes no request in this state
    Info info = Info::None;
};

struct StateRequests {
    int state;
    Request fixedPoint;     // ZEMP's round
    Request floatingPoint;  // the template's round
};

// Every state with the request written on entering it, in both rounds. The request's
// CID1 is also the part whose response the state awaits.
constexpr StateRequests kRequests[] = {
    // state       fixed point                                  floating point
    {MODEL_CHECK, {}, {kCidAc, kIdentify, Info::None}},
    {AC_ANALOG, {kCidAc, kAnalogFixed, Info::Group}, {kCidAc, kAnalogFloat, Info::Group}},
    {AC_SWITCH, {}, {kCidAc, kSwitches, Info::Group}},
    {AC_ALARM, {kCidAc, kAlarms, Info::Group}, {kCidAc, kAlarms, Info::Group}},
    {RC_ANALOG, {kCidRc, kAnalogFixed, Info::None}, {kCidRc, kAnalogFloat, Info::None}},
    {RC_SWITCH, {kCidRc, kSwitches, Info::None}, {kCidRc, kSwitches, Info::None}},
    {RC_ALARM, {kCidRc, kAlarms, Info::None}, {kCidRc, kAlarms, Info::None}},
    {DC_ANALOG, {kCidDc, kAnalogFixed, Info::GroupFromV21}, {kCidDc, kAnalogFloat, Info::GroupFromV21}},
    {DC_ALARM, {kCidDc, kAlarms, Info::AllGroups}, {kCidDc, kAlarms, Info::GroupFromV21}},
    {AC_PARAM, {kCidAc, kParamsFixed, Info::None}, {kCidAc, kParamsFloat, Info::None}},
    {DC_PARAM, {kCidDc, kParamsFixed, Info::None}, {kCidDc, kParamsFloat, Info::None}},
};

// Everything one round does differently from the other.
struct Cycle {
    // This round's column of kRequests. A state without a request there (AC
    // switches and the model check in the fixed-point round) is never entered, and
    // a response arriving in it is not taken.
    Request StateRequests::*requests;
    // INFO offset of the first AC unit's share in the AC analog, switch and alarm
    // responses. In fixed point the unit's share begins with the count byte at 1.
    int acShareStart;
    // INFO offset of the first DC unit's analog share when more than three units
    // answer (with three or fewer it is 2 in both rounds).
    int dcManyUnitsStart;
    // INFO of the DC analog request written after the rectifier's alarm states
    // (reached any other way, the request carries the table's INFO).
    Info dcAnalogAfterRcAlarms;
    // Without DC units the round ends after the rectifier (true), or asks for the DC
    // analog values all the same (false).
    bool dcOnlyWithUnits;
    // A round that stopped is resumed with the request awaited in its state (true),
    // or started afresh (false).
    bool resumes;
    // A completed round puts the state back to AC_ANALOG (true), or leaves it in
    // DC_PARAM for the next start to replace (false).
    bool clearsStateAtEnd;
    // The pause before each response is handled, in microseconds.
    unsigned pauseUs;
};

// ZEMP's round: fixed-point analog and parameter data sets, no AC switch states, no
// model check; a stalled round starts again from its first request.
constexpr Cycle kFixedPointRound = {
    &StateRequests::fixedPoint,  // requests
    1,                           // acShareStart
    2,                           // dcManyUnitsStart
    Info::AllGroups,             // dcAnalogAfterRcAlarms
    false,                       // dcOnlyWithUnits
    false,                       // resumes
    false,                       // clearsStateAtEnd
    0,                           // pauseUs
};

// The template's round: floating-point data sets, AC switch states, the model check
// before the first round, and a stopped round resumed where it stopped. The unit
// needs 20 ms between a response and the next request.
constexpr Cycle kFloatingPointRound = {
    &StateRequests::floatingPoint,  // requests
    2,                              // acShareStart
    1,                              // dcManyUnitsStart
    Info::GroupFromV21,             // dcAnalogAfterRcAlarms
    true,                           // dcOnlyWithUnits
    true,                           // resumes
    true,                           // clearsStateAtEnd
    20000,                          // pauseUs
};

// The request `c` writes in `state`, or null when it makes none there.
constexpr const Request* requestIn(const Cycle& c, int state) {
    for (const StateRequests& row : kRequests) {
        if (row.state != state) continue;
        const Request& r = row.*c.requests;
        return r.cid2 != 0 ? &r : nullptr;
    }
    return nullptr;
}

}  // namespace zemp
