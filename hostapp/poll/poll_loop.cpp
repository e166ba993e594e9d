#include "hostapp/poll/poll_loop.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "records/blob_fields.h"
#include "hostapp/history/history_store.h"
#include "hostapp/history/history_writer.h"
#include "hostapp/events/plant_queries.h"
#include "hostapp/poll/service_notify.h"
#include "kit/stop_signal.h"
#include "hostapp/poll/work_queue.h"

namespace hostapp {

namespace {

// The device and publication data ids of the deferred work the worker is running:
// SaveDeviceHistory, called from inside it, stores under them.
struct WorkContext {
    const QORVDevice* device = nullptr;
    int dataId = 0;
};
thread_local const WorkContext* t_work = nullptr;

constexpr std::chrono::milliseconds kRetryPause{1000};

long ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

}  // namespace

PollLoop::PollLoop(QORSPDevice& master, Line& line, EventSink& events, WorkQueue& worker, const StopSignal& stop,
                   PollSettings settings, HistoryStore* history, HistoryWriter* writer)
    : master_(master),
      line_(line),
      events_(events),
      worker_(worker),
      stop_(stop),
      settings_(std::move(settings)),
      history_(history),
      writer_(writer),
      watch_(settings_.address, settings_.lineBaud, settings_.port) {}

const char* PollLoop::result_name(Result r) {
    switch (r) {
        case Result::Complete: return "complete";
        case Result::Aborted: return "aborted";
        case Result::Timeout: return "timeout";
        case Result::Stalled: return "stalled";
        case Result::NotStarted: return "not started";
        case Result::Stopped: return "stopped";
    }
    return "?";
}

void PollLoop::report(ErrorReport e) {
    // Every error goes out, for programs; the table output holds back repeats.
    e.failedRounds = throttle_.failedInARow() + 1;
    roundError_ = diagnosis_of(e);
    events_.error(e);
}

void PollLoop::restoreFromHistory() {
    if (!history_) return;
    for (const std::shared_ptr<QORVDevice>& child : master_.GetAllChildVDevices()) {
        if (!child) continue;
        std::string error;
        const int dataId = blobs::data_id_of_type(child->DeviceType());
        const auto row = history_->newest(settings_.plant, child->DataId(), static_cast<std::uint32_t>(dataId), error);
        if (!error.empty()) {
            events_.error(ErrorReport::history(error));
            continue;
        }
        if (!row) continue;
        const int ok = child->LoadFromCache(row->bytes.data(), static_cast<int>(row->bytes.size()));
        events_.restore(*child, static_cast<unsigned>(row->bytes.size()), ok != 0);
    }
}

long PollLoop::run() {
    while (!stop_.requested() && !stop_.reloadRequested() && (settings_.rounds <= 0 || roundsRun_ < settings_.rounds) &&
           !line_.finished()) {
        if (waitUntil(next_)) break;
        next_ = Clock::now() + std::chrono::milliseconds(static_cast<long>(settings_.intervalS * 1000.0));
        ++roundsRun_;
        roundError_.clear();
        const Result r = runRound(roundsRun_);
        tally_.add(roundsRun_, result_name(r), roundError_);
        if (r == Result::Stopped) break;
        // A port that cannot be opened is tried again after a pause, whatever the
        // interval: never in a tight loop.
        if (r == Result::NotStarted) next_ = std::max(next_, Clock::now() + kRetryPause);
    }
    return roundsRun_;
}

void PollLoop::continueFrom(long roundsRun, Clock::time_point nextRound) {
    roundsRun_ = roundsRun;
    next_ = nextRound;
}

long PollLoop::keepAliveSlice(long ms) const {
    const long slice = notifier_ ? notifier_->keepAliveMs() : -1;
    return slice >= 0 && ms > slice ? slice : ms;
}

// How long a question from outside waits at most while the loop waits.
constexpr long kQuerySliceMs = 50;

bool PollLoop::waitUntil(Clock::time_point t) {
    for (;;) {
        if (stop_.requested() || stop_.reloadRequested()) return true;
        // Between exchanges, even when the next round is due at once.
        if (queries_ && queries_->anyWaiting()) queries_->runWaiting(master_.GetAllChildVDevices());
        const Clock::time_point now = Clock::now();
        if (now >= t) return false;
        long slice = keepAliveSlice(ms_between(now, t) + 1);
        if (queries_) slice = std::min(slice, kQuerySliceMs);
        if (stop_.waitForStopOrReload(slice)) return true;
        if (notifier_) notifier_->alive(Clock::now());
    }
}

void PollLoop::resetMaster() {
    selfReset_ = true;
    master_.Reset();
    selfReset_ = false;
}

PollLoop::Result PollLoop::runRound(long n) {
    // The loop's clock: a replayed recording's time offline.
    const Clock::time_point start = now_();
    reporting_ = throttle_.reporting(now_());
    round_ = Round{};
    copy_ = CopyCheck{};

    if (!line_.isOpen()) {
        std::string error;
        if (!line_.open(error)) {
            report(ErrorReport::port(error));
            throttle_.failed(now_(), reporting_);
            if (notifier_) notifier_->roundEnded(n, "port " + line_.path() + " not open", std::time(nullptr));
            return Result::NotStarted;
        }
        if (portLost_) events_.notice("reopened", "port " + line_.path() + " reopened");
        portLost_ = false;
    }
    if (answerOutstanding_ && !settleLine()) return Result::Stopped;
    answerOutstanding_ = false;
    line_.discardInput();
    children_ = master_.GetAllChildVDevices();

    round_.open = true;
    Result result;
    if (master_.RefreshStatus() == 0 && round_.requests == 0) {
        round_.open = false;
        report(ErrorReport::of("refused", "the master did not start a round"));
        throttle_.failed(now_(), reporting_);
        if (notifier_) notifier_->roundEnded(n, "refused", std::time(nullptr));
        return Result::NotStarted;
    }
    if (notifier_) notifier_->roundStarted();
    result = exchange();
    round_.open = false;
    // After the round's own work: its blobs are all handed over then.
    if (writer_) worker_.push([w = writer_] { w->commit(); });
    lastRoundEnd_ = Clock::now();
    answerOutstanding_ = result == Result::Timeout;
    if (result == Result::Stopped) return result;
    if (notifier_) notifier_->roundEnded(n, result_name(result), std::time(nullptr));

    RoundReport r;
    r.n = n;
    r.result = result_name(result);
    r.requests = round_.requests;
    r.ms = ms_between(fromFirstRequest_ && round_.requests > 0 ? round_.firstRequest : start, now_());
    r.reported = result == Result::Complete || reporting_;
    if (result == Result::Complete) {
        const long failed = throttle_.succeeded();
        if (failed > 0)
            events_.notice("restored", "communication restored after " + std::to_string(failed) +
                                           (failed == 1 ? " failed round" : " failed rounds"));
    } else {
        throttle_.failed(now_(), reporting_);
    }
    events_.round(r);
    askValues();
    return result;
}

PollLoop::Result PollLoop::endRound(Result r) {
    if (r == Result::Timeout || r == Result::Stalled || r == Result::Stopped) resetMaster();
    return r;
}

std::chrono::microseconds PollLoop::lineTime(std::size_t characters) const {
    // Ten bit times a character on an 8N1 line.
    if (settings_.lineBaud <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(10000000LL * static_cast<long long>(characters) / settings_.lineBaud);
}

long PollLoop::longestAnswerMs() const {
    // The longest frame and its '\r'.
    return static_cast<long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(lineTime(frame::Assembler::kMaxChars + 1))
                   .count()) +
           1;
}

bool PollLoop::settleLine() {
    // Bounded, so that a line full of noise delays the next round but never stops it.
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(settings_.timeoutMs + longestAnswerMs());
    Clock::time_point quietSince = lastRoundEnd_;
    unsigned char buffer[512];
    for (;;) {
        if (stop_.requested()) return false;
        const Clock::time_point now = Clock::now();
        const Clock::time_point due = std::min(quietSince + std::chrono::milliseconds(settings_.timeoutMs), limit);
        if (now >= due) return true;
        std::size_t got = 0;
        std::string error;
        switch (line_.read(buffer, sizeof buffer, got, static_cast<int>(ms_between(now, due)) + 1, error)) {
            case Line::Read::Data: quietSince = Clock::now(); break;
            case Line::Read::Timeout: return true;  // silent until due
            case Line::Read::Interrupted: break;
            case Line::Read::Lost: return true;  // the round that follows reopens it
        }
    }
}

void PollLoop::take(unsigned char* bytes, std::size_t length, Clock::time_point when) {
    if (!copy_.armed) {
        feed(bytes, length);
        return;
    }
    if (copy_.matched == 0 && when >= copy_.windowEnd) {
        // Came a time-out after the request: no copy, the answer to the request.
        copy_.armed = false;
        feed(bytes, length);
        return;
    }
    std::size_t at = 0;
    while (at < length && copy_.matched < lastAnswer_.size() &&
           bytes[at] == static_cast<unsigned char>(lastAnswer_[copy_.matched])) {
        ++at;
        ++copy_.matched;
    }
    if (copy_.matched == lastAnswer_.size()) {
        copy_.armed = false;
        ++copiesDropped_;
        if (copiesDropped_ == 1)
            events_.error(ErrorReport::of("frame",
                                          "second copy of an answer (the line delivers answers twice; copies are "
                                          "dropped from now on without a word)"));
        feed(bytes + at, length - at);
        return;
    }
    if (at == length) return;  // all of it may still be a copy: wait for more
    // Not a copy: what was held goes to the master first, then the rest.
    copy_.armed = false;
    std::string joined = lastAnswer_.substr(0, copy_.matched);
    joined.append(reinterpret_cast<const char*>(bytes) + at, length - at);
    feed(reinterpret_cast<unsigned char*>(&joined[0]), joined.size());
}

void PollLoop::feed(unsigned char* bytes, std::size_t length) {
    std::size_t at = 0;
    while (at < length) {
        std::size_t end = at;
        while (end < length && bytes[end] != '\r') ++end;
        if (end < length) ++end;  // the frame's '\r' goes with it
        const int requestsBefore = round_.requests;
        master_.process(bytes + at, static_cast<unsigned int>(end - at));
        at = end;
        if (round_.requests != requestsBefore || round_.endedByMaster) return;
    }
}

PollLoop::Result PollLoop::exchange() {
    unsigned char buffer[512];
    for (;;) {
        if (round_.endedByMaster) {
            for (const std::shared_ptr<QORVDevice>& child : children_)
                if (child && round_.published.count(child.get()) == 0) return Result::Aborted;
            return Result::Complete;
        }
        if (!round_.lineFailure.empty()) {
            portLost_ = true;
            report(ErrorReport::port(round_.lineFailure));
            return endRound(Result::Timeout);
        }
        if (!master_.IsProcessing()) {
            report(ErrorReport::stalled(round_.cid1, round_.cid2));
            return endRound(Result::Stalled);
        }
        if (stop_.requested()) return endRound(Result::Stopped);

        // The line may be silent for the time-out; a long answer may take as long
        // as the longest frame takes at the line's rate, and no longer.
        const Clock::time_point now = Clock::now();
        const long silent = settings_.timeoutMs - ms_between(round_.lastByte, now);
        const long whole = settings_.timeoutMs + longestAnswerMs() - ms_between(round_.lastWrite, now);
        const long left = std::min(silent, whole);
        std::size_t got = 0;
        std::string error;
        const Line::Read status =
            left <= 0 ? Line::Read::Timeout : line_.read(buffer, sizeof buffer, got, static_cast<int>(left), error);
        switch (status) {
            case Line::Read::Data:
                round_.lastByte = Clock::now();
                watch_.received(buffer, got);
                take(buffer, got, round_.lastByte);
                break;
            case Line::Read::Interrupted: break;
            case Line::Read::Timeout: {
                // Told by what the line did meanwhile, with what to check; an
                // answer that kept coming past the longest frame's time is told so.
                ErrorReport e = ErrorReport::timeout(
                    round_.cid1, round_.cid2,
                    whole < silent ? std::string("the answer did not end in time") : watch_.advice());
                e.cause = LineWatch::cause_name(watch_.verdict());
                if (watch_.verdict() == LineWatch::Verdict::Noise) e.bytes = watch_.firstBytes();
                e.address = watch_.otherAddress();
                report(e);
                return endRound(Result::Timeout);
            }
            case Line::Read::Lost: round_.lineFailure = error; break;
        }
    }
}

void PollLoop::askValues() {
    if (settings_.queries.empty()) return;
    for (const std::shared_ptr<QORVDevice>& child : children_) {
        if (!child) continue;
        for (const std::string& key : settings_.queries) {
            try {
                events_.value(*child, key, child->Get_Value(child->DataId(), key));
            } catch (const std::exception& e) {
                events_.valueError(*child, key, e.what());
            }
        }
    }
}

// ---- HostServices ----

void PollLoop::publish(QORVDevice& device, int dataId, const unsigned char* bytes, unsigned int length, bool) {
    round_.published.insert(&device);
    publishedUnder_[&device] = dataId;
    events_.publish(device, dataId, bytes, length);
}

void PollLoop::alarm(QORVDevice& device, const AlarmReport& report) { events_.alarm(device, report); }

void PollLoop::deferWork(QORVDevice& device, std::function<void()> work) {
    const auto it = publishedUnder_.find(&device);
    WorkContext context{&device,
                        it != publishedUnder_.end() ? it->second : blobs::data_id_of_type(device.DeviceType())};
    worker_.push([context, work = std::move(work)]() mutable {
        t_work = &context;
        struct Clear {
            ~Clear() { t_work = nullptr; }
        } clear;
        work();
        work = nullptr;  // the item's device reference goes with it, still in context
    });
}

bool PollLoop::batchCheck(QORVDevice&, std::vector<rule_value>&) {
    // zemp-host configures no threshold rules of its own.
    return false;
}

void PollLoop::saveHistory(QORVDevice& device, const unsigned char* bytes, unsigned int length) {
    const int dataId =
        t_work && t_work->device == &device ? t_work->dataId : blobs::data_id_of_type(device.DeviceType());
    if (writer_) {
        StoredBlob b;
        b.plant = settings_.plant;
        b.device = device.DataId();
        b.dataId = static_cast<std::uint32_t>(dataId);
        b.time = static_cast<std::int64_t>(std::time(nullptr));
        b.bytes.assign(bytes, bytes + length);
        writer_->add(std::move(b));
    }
    events_.history(device.DataId(), dataId, bytes, length);
}

bool PollLoop::lineReady(QORSPDevice&) { return round_.open && line_.isOpen(); }

void PollLoop::writeLine(QORSPDevice&, const unsigned char* bytes, unsigned int length) {
    std::string chars(reinterpret_cast<const char*>(bytes), length);
    if (!chars.empty() && chars.back() == '\r') chars.pop_back();
    frame::Frame f;
    if (frame::decode(chars.data(), chars.size(), f)) {
        round_.cid1 = f.cid1;
        round_.cid2 = f.cid2;
        events_.frame(true, chars, f);
    }
    ++round_.requests;
    watch_.requestWritten(bytes, length);
    // A request written right after an answer was taken (the next request of the
    // round, or the first of the next round): a copy of that answer may follow on
    // the line before the answer to this one.
    const Clock::time_point now = Clock::now();
    const auto timeout = std::chrono::milliseconds(settings_.timeoutMs);
    copy_ = CopyCheck{};
    if (!lastAnswer_.empty() && now - lastAnswerAt_ < timeout &&
        (round_.cid1 != answeredCid1_ || round_.cid2 != answeredCid2_)) {
        copy_.armed = true;
        copy_.windowEnd = now + timeout;
    }
    std::string error;
    if (round_.lineFailure.empty()) {
        // What came and was not read yet answers nothing that is asked now.
        line_.discardInput();
        if (!line_.write(bytes, length, error)) round_.lineFailure = error;
    }
    if (round_.requests == 1) round_.firstRequest = now_();
    round_.lastWrite = round_.lastByte = Clock::now();
}

void PollLoop::lineReset(QORSPDevice& device) {
    if (&device == &master_ && !selfReset_ && round_.open) round_.endedByMaster = true;
}

void PollLoop::frameReceived(PMBusProtocol&, const unsigned char* bytes, unsigned int length) {
    const std::string chars(reinterpret_cast<const char*>(bytes), length);
    lastAnswer_ = chars + '\r';
    lastAnswerAt_ = Clock::now();
    answeredCid1_ = round_.cid1;
    answeredCid2_ = round_.cid2;
    frame::Frame f;
    if (frame::decode(chars.data(), chars.size(), f)) events_.frame(false, chars, f);
}

void PollLoop::frameDropped(PMBusProtocol&, FrameDrop why) {
    // A line that echoes requests or doubles answers does so all the time: said
    // once, then dropped without a word (the engine counts them).
    if (why == FrameDrop::Echo) {
        if (echoShown_) return;
        echoShown_ = true;
        events_.error(ErrorReport::of("frame",
                                      "echo of the request (the line hears its own transmitter; echoes are dropped "
                                      "from now on without a word)"));
        return;
    }
    report(ErrorReport::of("frame", frame_drop_name(why)));
}

void PollLoop::responseError(PMBusProtocol&, unsigned char cid1, unsigned char rtn) {
    report(ErrorReport::returnCode(cid1, rtn, rtn_name(rtn)));
}

}  // namespace hostapp
