/*
 * Moves blobs from the callers' threads to a BlobStore and keeps the counts that decide what is
 * dropped when the store lags. add() and commit() change the queue and flags under mutex_ and wake
 * loop(), which asks due() whether to call writeBatch(); without a thread, commit() writes the
 * batches itself and finish() runs loop(). queue_, bytes_ and waitingOf_ describe the same waiting
 * blobs and have to change together; a batch being written is in none of them. mutex_ is released
 * around the store's write and tidy calls, with writing_ set meanwhile.
 */
#include "hostapp/history/history_writer.h"

#include <algorithm>

#include "hostapp/events/host_events.h"

namespace hostapp {

namespace {

// How long one write may wait for a lock that another program holds, while
// polling goes on (at a stop, the time left for stopping).
constexpr std::chrono::milliseconds kBusyWait{1000};

std::string blobs_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " blob" : " blobs"); }

}  // namespace

HistoryWriter::HistoryWriter(BlobStore& store, EventSink& events, const Limits& limits)
    : store_(store), events_(events), limits_(limits) {}

// A zero budget puts the deadline at now, so a write in hand is finished but blobs still waiting
// are reported as left. The join matters: destroying a joinable std::thread ends the program.
HistoryWriter::~HistoryWriter() {
    if (started_) finish(std::chrono::milliseconds(0));
}

void HistoryWriter::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigning to a thread_ that is still joinable would end the program; started_ stays true
    // until finish() or hold() has joined it.
    if (started_) return;
    started_ = true;
    stopping_ = false;
    deadline_ = Clock::time_point::max();
    thread_ = std::thread([this] { loop(); });
}

void HistoryWriter::push(StoredBlob blob) {
    // The size is read before the move below empties the blob.
    bytes_ += blob.bytes.size();
    ++waitingOf_[Key(blob.device, blob.dataId)];
    queue_.push_back(std::move(blob));
}

// Needs mutex_ held. The queue runs oldest first, so the first blob whose key counts more than one
// is not the newest of that key. With maxBlobs 2, waiting A1 B1 A2 loses A1; A1 B1 C1 loses
// nothing and stays at three, over the limit.
void HistoryWriter::bound() {
    while (queue_.size() > limits_.maxBlobs || bytes_ > limits_.maxBytes) {
        // The oldest blob of a device that has a newer one waiting.
        const auto it = std::find_if(queue_.begin(), queue_.end(),
                                     [this](const StoredBlob& b) { return waitingOf_[Key(b.device, b.dataId)] > 1; });
        if (it == queue_.end()) return;  // every blob waiting is the newest of its device
        bytes_ -= it->bytes.size();
        --waitingOf_[Key(it->device, it->dataId)];
        queue_.erase(it);
        ++dropped_;
        ++droppedSinceTold_;
    }
}

void HistoryWriter::add(StoredBlob blob) {
    std::lock_guard<std::mutex> lock(mutex_);
    push(std::move(blob));
    bound();
    // Fallen behind by a batch: write without waiting for the round's end.
    if (queue_.size() >= limits_.batchBlobs) wake_.notify_one();
}

void HistoryWriter::commit() {
    std::unique_lock<std::mutex> lock(mutex_);
    commitAsked_ = true;
    if (started_) {
        wake_.notify_one();
        return;
    }
    // One try at a time while storage fails: the next round tries again.
    while (due(Clock::now()) && writeBatch(lock, Clock::now() + kBusyWait)) {}
}

// writing_ bars a second batch while another thread is inside writeBatch() with mutex_ released;
// otherwise later blobs could reach the store first. A stop does not cut the retry pause short.
bool HistoryWriter::due(Clock::time_point now) const {
    if (queue_.empty() || writing_) return false;
    if (failing_ && now < retryAt_) return false;
    return stopping_ || commitAsked_ || queue_.size() >= limits_.batchBlobs;
}

// Runs with mutex_ held, like the other events_ calls here: a sink that called back into this
// object would deadlock.
void HistoryWriter::tellCaughtUp() {
    if (droppedSinceTold_ == 0) return;
    events_.notice("history", store_.name() + ": storage could not keep up: " + blobs_text(droppedSinceTold_) +
                                  " dropped while waiting, the oldest of each device first");
    droppedSinceTold_ = 0;
}

bool HistoryWriter::writeBatch(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    const std::size_t n = std::min(limits_.batchBlobs, queue_.size());
    std::vector<StoredBlob> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        StoredBlob& b = queue_.front();
        bytes_ -= b.bytes.size();
        const Key key(b.device, b.dataId);
        // Entries go at zero, so the map does not keep keys that have nothing waiting.
        if (--waitingOf_[key] == 0) waitingOf_.erase(key);
        batch.push_back(std::move(b));
        queue_.pop_front();
    }
    // What is left was queued before this write: it goes next.
    commitAsked_ = commitAsked_ && !queue_.empty();
    writing_ = true;
    lock.unlock();
    std::string error;
    const bool ok = store_.write(batch, deadline, error);
    const std::string report = store_.takeReport();
    lock.lock();
    writing_ = false;
    if (!report.empty()) events_.error(ErrorReport::history(report));
    if (ok) {
        stored_ += batch.size();
        if (failing_) {
            failing_ = false;
            std::string text = store_.name() + ": storing again";
            if (droppedSinceTold_ > 0)
                text +=
                    "; " + blobs_text(droppedSinceTold_) + " dropped while waiting, the oldest of each device first";
            droppedSinceTold_ = 0;
            events_.notice("history", text);
        } else if (queue_.empty()) {
            tellCaughtUp();
        }
        // The store keeps itself within its limits when nothing waits and no stop
        // is under way: never ahead of a round's blobs, never delaying a stop.
        if (queue_.empty() && !stopping_) {
            writing_ = true;
            lock.unlock();
            std::string why;
            const bool tidied = store_.tidy(why);
            const std::string found = store_.takeReport();  // damage that tidying found
            lock.lock();
            writing_ = false;
            if (!found.empty()) events_.error(ErrorReport::history(found));
            if (!tidied && !tidyFailing_)
                events_.error(ErrorReport::history(why + "; it is tried again after the next round"));
            tidyFailing_ = !tidied;
        }
        return true;
    }
    // Back to the front, older than anything queued meanwhile; the bound holds.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        bytes_ += it->bytes.size();
        ++waitingOf_[Key(it->device, it->dataId)];
        queue_.push_front(std::move(*it));
    }
    bound();
    failure_ = error;
    if (!failing_) {
        failing_ = true;
        events_.error(ErrorReport::history(
            error + "; blobs wait (the newest of every device is kept) and storing is tried again"));
    }
    retryAt_ = Clock::now() + limits_.retryPause;
    commitAsked_ = true;  // tried again after the pause, round or no round
    return false;
}

void HistoryWriter::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (stopping_ && (queue_.empty() || now >= deadline_)) return;
        if (due(now)) {
            writeBatch(lock, stopping_ ? deadline_ : now + kBusyWait);
            continue;
        }
        // A timed wait is needed only for a retry or a stop's deadline; otherwise a notify ends
        // the wait. The loop then checks everything anew, so a spurious wake does no harm.
        Clock::time_point until = Clock::time_point::max();
        if (failing_ && !queue_.empty() && (commitAsked_ || stopping_)) until = retryAt_;
        if (stopping_) until = std::min(until, deadline_);
        if (until == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, until);
    }
}

HistoryWriter::Finish HistoryWriter::finish(std::chrono::milliseconds budget) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        deadline_ = Clock::now() + budget;
    }
    wake_.notify_all();
    bool threaded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threaded = started_;
    }
    if (threaded) {
        // Joined without mutex_, which loop() needs in order to see stopping_ and return.
        if (thread_.joinable()) thread_.join();
    } else {
        loop();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    Finish f;
    f.stored = stored_;
    f.left = queue_.size();
    tellCaughtUp();
    if (f.left > 0)
        events_.error(ErrorReport::history(store_.name() + ": " + blobs_text(f.left) + " not stored at stop (" +
                                           (failing_ ? failure_ : std::string("the time for stopping ran out")) + ")"));
    return f;
}

// A deadline of now makes loop() return at its next check and leave the queue as it is. Clearing
// the stop state afterwards lets start() or commit() go on with what waits.
void HistoryWriter::hold() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        stopping_ = true;
        deadline_ = Clock::now();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    stopping_ = false;
    deadline_ = Clock::time_point::max();
}

std::size_t HistoryWriter::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::size_t HistoryWriter::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::size_t HistoryWriter::stored() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
}

}  // namespace hostapp
