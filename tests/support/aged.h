// Value queries at an exact age of the data, without sleeping: the device's last
// update is set `age` seconds before now, and the query is repeated whenever the
// clock's second turned meanwhile, so the age the device saw is exactly `age`.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/qor_device.h"

namespace aged {

// The outcome of one query as text: the value ("=12.5") or the error's text.
template <typename Query>
std::string outcome(Query&& query) {
    try {
        std::ostringstream s;
        s << "=" << query();
        return s.str();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// The outcome of `query` with the device's data exactly `age` seconds old.
template <typename Query>
std::string at_age(QORVDevice& device, long age, Query&& query) {
    for (;;) {
        const auto before = boost::posix_time::second_clock::local_time();
        device.lastUpdate_ = before - boost::posix_time::seconds(age);
        std::string out = outcome(query);
        if (boost::posix_time::second_clock::local_time() == before) return out;
    }
}

}  // namespace aged
