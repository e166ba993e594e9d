// The end of a child's round: publication of the round's blob, and the deferred
// threshold work, which evaluates the rules the host left in pendingRules_, folds
// the result into thresholdHit_, then saves the round's blob as history. The work
// item keeps the device alive and owns its rules and its lease on the blob.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/blob.h"
#include "framework/qor_device.h"
#include "framework/ttime.h"

namespace zemp {

// Stamps a record's 7-byte update_time with the host's stamp of `localTime`.
template <typename Record>
void stamp_update_time(Record& record, const boost::posix_time::ptime& localTime) {
    const ttime stamp = get_ttime(localTime);
    static_assert(sizeof(Record::update_time) == std::tuple_size<ttime>::value, "update_time holds one stamp");
    std::memcpy(record.update_time, stamp.data(), stamp.size());
}

// The start of every child's round end: stamps the record with the local time
// (also the device's last update), makes the device ready, fills the next free
// buffer with the blob (the header, then the unit records if any), publishes it
// under `publishId` and starts the round's alarm sequence at 1. Returns the
// blob's length.
template <typename Header, typename... Units>
int publish_round(QORVDevice& device, BlobPool& pool, int publishId, Header& header, const Units&... units) {
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    device.lastUpdate_ = now;
    stamp_update_time(header, now);
    device.dataReady_ = true;
    const int length = fill_blob(pool, header, units...);
    device.SendSP(publishId, pool.data(), static_cast<unsigned int>(length), false);
    device.alarmSeq_ = 1;
    return length;
}

// The round's work item, handed to the host's CheckThresholdWork.
struct RoundWork {
    // Members are destroyed in reverse order: the blob and the rules go before the
    // device that owns the blob's pool.
    std::shared_ptr<QORVDevice> device;
    std::vector<rule_value> rules;
    BlobLease blob;

    void operator()() {
        const bool hit = device->DoBatchCheckThreshold(rules);
        device->thresholdHit_ = device->thresholdHit_ || hit;
        device->SaveDeviceHistory(blob.data(), blob.size());
    }
};

// Moves the pending rules and the blob into one work item, hands it to the host
// and keeps pendingRules_' room for the next round.
inline void hand_over_round(QORVDevice& device, BlobLease blob) {
    const std::size_t noted = device.pendingRules_.size();
    RoundWork work{device.shared_from_this(), std::move(device.pendingRules_), std::move(blob)};
    device.pendingRules_.clear();
    device.CheckThresholdWork(std::move(work));
    device.pendingRules_.reserve(noted);
}

}  // namespace zemp
