// Storing the blobs handed over for history without holding up polling or the
// devices' deferred work.
//
// Blobs wait in a queue; a thread of its own writes them to the store in
// batches, one transaction each: the blobs of one round together once the round
// is over (commit()), or everything waiting, up to a batch, when storage has
// fallen behind. A write that fails (the database locked by another program, a
// full disk, a read-only file) is reported once; the blobs go on waiting and the
// write is tried again at the next round, no sooner than a pause after the last
// try; storing again is told once.
//
// The queue is bounded in blobs and in bytes. When storage cannot keep up, the
// oldest waiting blob of a device that has a newer one waiting goes first, so the
// newest blob of every device is always kept; how many were dropped is told once,
// when the queue has caught up again (or at stop). A blob is lost to a crash only
// while it waits or is being written: at most the queue's bound and one batch.
//
// finish() writes what waits within a time bound and tells what could not be
// written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hostapp {

class EventSink;

struct StoredBlob {
    std::uint32_t device = 0;  // the device's own data id
    std::uint32_t dataId = 0;  // the data id it was published under
    std::int64_t time = 0;     // seconds since the epoch
    std::vector<unsigned char> bytes;
    std::string plant;  // the plant's name; "" for a single plant without one
};

// Where the writer puts blobs: the history database, or a stand-in in tests.
class BlobStore {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~BlobStore() = default;
    // Stores every blob in order, all or none; false with a one-line reason. Waits
    // for a lock held elsewhere no later than `deadline`.
    virtual bool write(const std::vector<StoredBlob>& blobs, Clock::time_point deadline, std::string& error) = 0;
    // What the store is called in messages ("history /var/lib/zemp/site.db").
    virtual std::string name() const = 0;
    // Trouble a write found and dealt with besides its result (a damaged file
    // set aside), to be told once.
    virtual std::string takeReport() { return {}; }
    // Keeps what is stored within its limits, once every blob waiting is written:
    // a bounded piece of work, done again after the next write when there is
    // more. False with a one-line reason when it fails.
    virtual bool tidy(std::string& /*error*/) { return true; }
};

class HistoryWriter {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t maxBlobs = 4096;                // waiting, not counting the batch being written
        std::size_t maxBytes = 4u * 1024u * 1024u;  // the same in bytes of blobs
        std::size_t batchBlobs = 256;               // at most this many in one transaction
        std::chrono::milliseconds retryPause{1000};
    };

    HistoryWriter(BlobStore& store, EventSink& events, const Limits& limits);
    HistoryWriter(BlobStore& store, EventSink& events) : HistoryWriter(store, events, Limits{}) {}
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Starts the writing thread. Without it, commit() and finish() write on the
    // caller's thread.
    void start();
    // Queues a blob (any thread); never waits for storage.
    void add(StoredBlob blob);
    // The blobs of a round are all queued: write them.
    void commit();

    struct Finish {
        std::size_t stored = 0;  // in all
        std::size_t left = 0;    // not written when the time was up
    };
    // Writes what waits, for at most `budget`, then stops the thread. What could
    // not be written is reported.
    Finish finish(std::chrono::milliseconds budget);
    // Stops the thread once its write in hand is done, so that the store may be
    // read or opened anew; what waits goes on waiting until start().
    void hold();

    std::size_t waiting() const;
    std::size_t dropped() const;  // in all
    std::size_t stored() const;

    const Limits& limits() const { return limits_; }

private:
    using Key = std::pair<std::uint32_t, std::uint32_t>;  // device, data id

    void loop();
    // Writes one batch; the lock is held on entry and on return. False when the
    // write failed (the batch waits again).
    bool writeBatch(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    bool due(Clock::time_point now) const;
    void push(StoredBlob blob);
    void bound();
    // What the drops and failures came to, once they are over.
    void tellCaughtUp();

    BlobStore& store_;
    EventSink& events_;
    const Limits limits_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<StoredBlob> queue_;
    std::map<Key, std::size_t> waitingOf_;  // blobs waiting per device
    std::size_t bytes_ = 0;
    bool commitAsked_ = false;
    bool writing_ = false;
    bool failing_ = false;
    bool tidyFailing_ = false;  // told once until tidying works again
    std::string failure_;       // the reason of the last failed write
    Clock::time_point retryAt_{};
    std::size_t droppedSinceTold_ = 0;
    std::size_t dropped_ = 0;
    std::size_t stored_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::thread thread_;
};

}  // namespace hostapp
