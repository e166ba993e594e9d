// The age rule of value queries: nothing before the first round or restore, and
// nothing 61 seconds or more after the last update. A negative age (clock set
// back) passes.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "framework/qor_device.h"

namespace zemp {

inline const char* const kNotReady = "数据未就绪";
inline const char* const kTimedOut = "数据已超时";
inline const char* const kNotProvided = "数据未提供";
inline const char* const kOutOfRange = "通道参数越界";

inline std::int64_t age_seconds(const QORVDevice& device) {
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    return static_cast<std::int64_t>((now - device.lastUpdate_).total_seconds());
}

// Throws "数据未就绪" or "数据已超时" when the device's data may not be answered.
inline void require_fresh(const QORVDevice& device) {
    if (!device.dataReady_) throw std::out_of_range(kNotReady);
    if (age_seconds(device) >= 61) throw std::out_of_range(kTimedOut);
}

// A restored record counts as fresh data from now on.
inline void mark_restored(QORVDevice& device) {
    device.dataReady_ = true;
    device.lastUpdate_ = boost::posix_time::second_clock::local_time();
}

}  // namespace zemp
