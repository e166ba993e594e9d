// The deferred threshold work of a child's round: evaluate the rules the host left
// in pendingRules_, fold the result into thresholdHit_, then save the round's blob
// as history. The item keeps the device alive and owns its rules and its blob.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "framework/qor_device.h"
#include "framework/ttime.h"

namespace zemp {

// Stamps a record's 7-byte update_time with the host's stamp of `localTime`.
template <typename Record>
void stamp_update_time(Record& record, const boost::posix_time::ptime& localTime) {
    const ttime stamp = get_ttime(localTime);
    static_assert(sizeof(Record::update_time) == std::tuple_size<ttime>::value, "update_time holds one stamp");
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + offsetof(Record, update_time), stamp.data(), stamp.size());
}

template <typename Blob>
struct RoundWork {
    // Members are destroyed in reverse order: the blob and the rules go before the
    // device that owns the blob's pool.
    std::shared_ptr<QORVDevice> device;
    std::vector<rule_value> rules;
    Blob blob;

    void operator()() {
        const bool hit = device->DoBatchCheckThreshold(rules);
        device->thresholdHit_ = device->thresholdHit_ || hit;
        device->SaveDeviceHistory(blob.data(), blob.size());
    }
};

// Moves the pending rules and the blob into one work item, hands it to the host
// and keeps pendingRules_' room for the next round.
template <typename Blob>
void hand_over_round(QORVDevice& device, Blob blob) {
    const std::size_t noted = device.pendingRules_.size();
    RoundWork<Blob> work{device.shared_from_this(), std::move(device.pendingRules_), std::move(blob)};
    device.pendingRules_.clear();
    device.CheckThresholdWork(std::move(work));
    device.pendingRules_.reserve(noted);
}

}  // namespace zemp
