// The configuration keys the master and its children read, one list each, with
// the shape of the value each key takes.
//
// The master and the AC and DC units look their keys up by these names, and the
// host's check of a site configuration is built from these lists: a key added
// here is known to both, with its shape, and a key the devices do not read is
// refused by the check before anything is polled.
#pragma once

#include <cstddef>
#include <iterator>

namespace zemp::config {

enum class Shape {
    UnitList,  // a list of objects, one per unit, each with the keys of `members`
    Object,    // an object with the keys of `members` (none: an empty object)
    DataId,    // a whole number from 0 to 4294967295
    Number,    // a number, or a text that reads as one
};

struct Key {
    const char* name;
    Shape shape;
    const char* meaning;           // what the value stands for, in a few words
    const Key* members = nullptr;  // UnitList, Object: the keys of each object
    std::size_t memberCount = 0;
    bool required = false;
};

inline constexpr char kAcSetting[] = "acSetting";
inline constexpr char kDcSetting[] = "dcSetting";
inline constexpr char kRcSetting[] = "rcSetting";
inline constexpr char kDataId[] = "data_id";
inline constexpr char kAppSetting[] = "appSetting";
inline constexpr char kDiffV[] = "diff_v";
inline constexpr char kDiffI[] = "diff_i";

// "appSetting" of an AC or DC unit: its change thresholds between rounds.
inline constexpr Key kAppSettingKeys[] = {
    {kDiffV, Shape::Number, "the voltage change threshold"},
    {kDiffI, Shape::Number, "the current change threshold"},
};

// One element of "acSetting" or "dcSetting": the unit's own configuration.
inline constexpr Key kUnitKeys[] = {
    {kDataId, Shape::DataId, "the unit's data id; each unit needs its own", nullptr, 0, true},
    {kAppSetting, Shape::Object, "the unit's thresholds", kAppSettingKeys, std::size(kAppSettingKeys)},
};

// The master's own keys. The rectifier group reads no key of "rcSetting": it takes
// the master's data id.
inline constexpr Key kMasterKeys[] = {
    {kAcSetting, Shape::UnitList, "one object per AC distribution unit", kUnitKeys, std::size(kUnitKeys)},
    {kDcSetting, Shape::UnitList, "one object per DC distribution unit", kUnitKeys, std::size(kUnitKeys)},
    {kRcSetting, Shape::Object, "the rectifier group's settings; {} when there are none", nullptr, 0, true},
};

}  // namespace zemp::config
