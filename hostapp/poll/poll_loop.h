// The polling of one master device over one line.
//
// A round: the master's RefreshStatus() writes the first request; every byte that
// arrives goes to its process(), which decodes responses and writes the next
// request, until the master resets its line at the round's end. The loop ends a
// round itself, with the master's Reset(), when a response does not come within
// the time-out ("timeout") or when a response was not taken and no request is
// outstanding ("stalled"). Rounds start every interval. Deferred threshold work
// goes to the worker thread, which hands the blobs to be saved to the history
// writer; at each round's end it tells the writer that the round's blobs are in.
//
// The loop is the HostServices of its master and the master's children: the
// host names it in the master's controller (ServicesController), so that several
// loops, each with its own master, run side by side in one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostapp/events/host_events.h"
#include "line/line_diagnostics.h"
#include "hostapp/poll/run_summary.h"

#include "host/host_services.h"
#include "line/serial_line.h"

class StopSignal;

namespace hostapp {

class HistoryStore;
class PlantQueries;
class ServiceNotifier;
class HistoryWriter;
class WorkQueue;

struct PollSettings {
    // How long the line may stay silent while an answer is awaited: until its first
    // byte and between two of its bytes. An answer that keeps coming is given what
    // the longest frame takes at the line's rate (lineBaud) on top.
    int timeoutMs = 1000;
    double intervalS = 5.0;            // from the start of one round to the start of the next
    long rounds = 0;                   // 0: until stopped
    std::vector<std::string> queries;  // asked of every child after each round
    int address = 1;                   // the unit's, and the line's rate: what a time-out's
    int lineBaud = 9600;               // report tells a person to check, and what answers take
    std::string plant;                 // the plant's name its history rows carry
    std::string port;                  // the line's "port", which a time-out's report names
};

// Holds back the round lines of failures that repeat: the first failed round after
// a good one is reported, then at most one failed round per period; the errors of
// every round carry the count of rounds failed in a row; the first good round
// after failures is told once.
class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit FailureThrottle(Clock::duration period = std::chrono::seconds(60)) : period_(period) {}

    // Whether failures of a round starting now are reported.
    bool reporting(Clock::time_point now) const { return failed_ == 0 || now - lastReport_ >= period_; }
    void failed(Clock::time_point now, bool reported) {
        ++failed_;
        if (reported) lastReport_ = now;
    }
    // A good round: how many failed rounds came before it (0: nothing to tell).
    long succeeded() {
        const long n = failed_;
        failed_ = 0;
        return n;
    }
    long failedInARow() const { return failed_; }

private:
    Clock::duration period_;
    Clock::time_point lastReport_{};
    long failed_ = 0;
};

class PollLoop : public HostServices {
public:
    enum class Result { Complete, Aborted, Timeout, Stalled, NotStarted, Stopped };
    using Clock = std::chrono::steady_clock;

    // `history` (restored from) and `writer` (saved to) may be null: no history.
    // The line is expected open; it is reopened at a round's start whenever it
    // was lost.
    PollLoop(QORSPDevice& master, Line& line, EventSink& events, WorkQueue& worker, const StopSignal& stop,
             PollSettings settings, HistoryStore* history = nullptr, HistoryWriter* writer = nullptr);

    // Another history (both null: none); only while no round runs.
    void setHistory(HistoryStore* history, HistoryWriter* writer) {
        history_ = history;
        writer_ = writer;
    }
    // Restores every child from its newest stored blob, with a restore event each.
    void restoreFromHistory();
    // Rounds until the asked number, a stop or a reload request (SIGHUP); the
    // number of rounds run. A reload is only taken between rounds: the round in
    // progress is finished first.
    long run();
    // A loop that takes over from another one (after a reload) goes on counting
    // its rounds and keeps the time the next round is due.
    void continueFrom(long roundsRun, Clock::time_point nextRound);
    long roundsRun() const { return roundsRun_; }
    // How the rounds run() ran ended; a loop that takes over goes on with the old one's.
    const RoundTally& tally() const { return tally_; }
    void continueTally(const RoundTally& before) { tally_ = before; }
    Clock::time_point nextRound() const { return next_; }
    // One round, then its report and the value queries.
    Result runRound(long n);

    static const char* result_name(Result r);
    // Second copies of answers dropped so far.
    long copiesDropped() const { return copiesDropped_; }
    // The clock the throttle and the rounds' durations read (tests move it; a
    // replay puts the recording's time in).
    void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
    // A round's time from its first request on, rather than from its start: a
    // replay's clock jumps to each request's recorded time, and the pause before
    // a round's first request is the schedule's, not the round's.
    void timeFromFirstRequest() { fromFirstRequest_ = true; }
    // Told when rounds start and end and while the loop waits between rounds
    // (may be null). Within a round nothing is sent: a round that never ends
    // stops the watchdog's pings.
    void setNotifier(ServiceNotifier* notifier) { notifier_ = notifier; }
    // Questions from outside (may be null), answered while the loop waits
    // between rounds.
    void setQueries(PlantQueries* queries) { queries_ = queries; }

    // HostServices
    void publish(QORVDevice& device, int dataId, const unsigned char* bytes, unsigned int length, bool flag) override;
    void alarm(QORVDevice& device, const AlarmReport& report) override;
    void deferWork(QORVDevice& device, std::function<void()> work) override;
    bool batchCheck(QORVDevice& device, std::vector<rule_value>& rules) override;
    void saveHistory(QORVDevice& device, const unsigned char* bytes, unsigned int length) override;
    bool lineReady(QORSPDevice& device) override;
    void writeLine(QORSPDevice& device, const unsigned char* bytes, unsigned int length) override;
    void lineReset(QORSPDevice& device) override;
    void frameReceived(PMBusProtocol& device, const unsigned char* frame, unsigned int length) override;
    void frameDropped(PMBusProtocol& device, FrameDrop why) override;
    void responseError(PMBusProtocol& device, unsigned char cid1, unsigned char rtn) override;

private:
    struct Round {
        bool open = false;
        bool endedByMaster = false;
        int requests = 0;
        int cid1 = -1, cid2 = -1;  // the request awaiting its answer
        Clock::time_point lastWrite{};
        Clock::time_point firstRequest{};  // on the loop's clock
        Clock::time_point lastByte{};      // the last byte that came, or the last write
        std::set<const QORVDevice*> published;
        std::string lineFailure;  // the line failed during the round
    };

    Result exchange();
    // Waits until `t`; true when a stop or a reload was asked for first.
    bool waitUntil(Clock::time_point t);
    // `ms`, cut to the longest wait the service manager's watchdog allows.
    long keepAliveSlice(long ms) const;
    // Received bytes, after a second copy of the answer just taken is held back
    // and dropped (see CopyCheck).
    void take(unsigned char* bytes, std::size_t length, Clock::time_point when);
    // Hands received bytes to the master up to each frame's end; what follows a
    // frame after which a request was written arrived before that request and is
    // no answer to it.
    void feed(unsigned char* bytes, std::size_t length);
    // After a round whose answer did not come, waits until the line has been
    // silent for a time-out, dropping what arrives: a late answer to that round
    // must not be taken for the next request.
    bool settleLine();
    long longestAnswerMs() const;
    // How long `characters` take on the line at its baud rate.
    std::chrono::microseconds lineTime(std::size_t characters) const;
    Result endRound(Result r);
    void report(ErrorReport e);
    void askValues();
    void resetMaster();

    QORSPDevice& master_;
    Line& line_;
    EventSink& events_;
    WorkQueue& worker_;
    const StopSignal& stop_;
    PollSettings settings_;
    HistoryStore* history_;
    HistoryWriter* writer_;

    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    ServiceNotifier* notifier_ = nullptr;
    PlantQueries* queries_ = nullptr;
    bool fromFirstRequest_ = false;
    long roundsRun_ = 0;
    RoundTally tally_;
    std::string roundError_;    // the last error reported in the round running
    Clock::time_point next_{};  // when the next round is due
    FailureThrottle throttle_;
    LineWatch watch_;  // what the line did since the last request
    bool reporting_ = true;
    bool portLost_ = false;
    bool selfReset_ = false;
    bool answerOutstanding_ = false;  // the last round ended waiting for an answer
    Clock::time_point lastRoundEnd_{};
    bool echoShown_ = false;

    // A line that delivers every answer twice: the copy follows the original at
    // once, so it comes first after the request written right after the
    // original. The bytes that come first after such a request are held back
    // while they match the answer just taken; a whole copy is dropped, anything
    // else goes on to the master with what was held. The same request asked
    // again may get the same answer: that is not held back.
    struct CopyCheck {
        bool armed = false;
        std::size_t matched = 0;
        Clock::time_point windowEnd{};
    };
    CopyCheck copy_;
    std::string lastAnswer_;                     // the last frame taken, with its '\r'
    int answeredCid1_ = -1, answeredCid2_ = -1;  // the request it answered
    Clock::time_point lastAnswerAt_{};
    long copiesDropped_ = 0;
    Round round_;
    std::vector<std::shared_ptr<QORVDevice>> children_;
    std::map<const QORVDevice*, int> publishedUnder_;  // polling thread only
};

}  // namespace hostapp
