#include "notify/notify_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>
#include <sqlite3.h>

extern char** environ;

namespace {

// Whether `name` names a program that can be run: a path as it stands, a bare name
// through PATH as posix_spawnp looks it up; else false with the reason in `err`.
// Told before the spawn, so that a program that is not there is told as such
// wherever the exec's own failure would only show as the child's status 127.
bool runnable(const std::string& name, int& err) {
    err = ENOENT;
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return true;
        err = errno;
        return false;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = dirs.find(':', at);
        std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (dir.empty()) dir = ".";
        dir += '/';
        dir += name;
        if (::access(dir.c_str(), X_OK) == 0) return true;
        if (errno != ENOENT && errno != ENOTDIR) err = errno;
        if (end == std::string::npos) return false;
        at = end + 1;
    }
}

using Clock = std::chrono::steady_clock;

std::string compactJson(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string exitReason(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

}  // namespace

const std::vector<std::string>& notifyEventNames() {
    static const std::vector<std::string> names{"alarm-raised", "alarm-cleared", "line-lost", "line-restored"};
    return names;
}

NotifyRunner::~NotifyRunner() { stop(); }

bool NotifyRunner::start(const NotifyOptions& options, Output output, Notice notice, std::string& error) {
    stop();
    if (options.command.empty() || options.command.front().empty()) {
        error = "notify: no program given";
        return false;
    }
    for (const auto& e : options.events) {
        const auto& known = notifyEventNames();
        if (std::find(known.begin(), known.end(), e) == known.end()) {
            error = "notify: unknown event \"" + e + "\"";
            return false;
        }
    }
    if (!options.lowestSeverity.empty() && std::find(options.severityOrder.begin(), options.severityOrder.end(),
                                                     options.lowestSeverity) == options.severityOrder.end()) {
        error = "notify: unknown severity \"" + options.lowestSeverity + "\"";
        return false;
    }
    options_ = options;
    options_.maxParallel = std::max<std::size_t>(1, options_.maxParallel);
    options_.maxQueue = std::max<std::size_t>(1, options_.maxQueue);
    output_ = std::move(output);
    notice_ = std::move(notice);

    if (sqlite3_open_v2(options_.outboxPath.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error = "notify outbox " + options_.outboxPath + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS notify_outbox ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " event TEXT NOT NULL);";
    char* message = nullptr;
    if (sqlite3_exec(db_, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "notify outbox " + options_.outboxPath + ": " + (message ? message : "cannot set up");
        sqlite3_free(message);
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }

    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT seq, event FROM notify_outbox ORDER BY seq", -1, &s, nullptr);
    const auto now = Clock::now();
    std::size_t unreadable = 0;
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        Item item;
        Json::Value v;
        Json::CharReaderBuilder rb;
        std::string errs;
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
        const std::string json = text ? text : "";
        if (!reader->parse(json.data(), json.data() + json.size(), &v, &errs) || !notifyFromJson(v, item.event)) {
            ++unreadable;
            continue;
        }
        item.event.seq = sqlite3_column_int64(s, 0);
        item.due = now;
        queue_.push_back(std::move(item));
    }
    sqlite3_finalize(s);
    if (unreadable && notice_)
        notice_("notify: " + std::to_string(unreadable) + " unreadable entries left in the outbox");

    stopping_ = false;
    abort_ = false;
    failing_ = false;
    dropNoticed_ = false;
    failedRuns_ = 0;
    for (std::size_t i = 0; i < options_.maxParallel; ++i) workers_.emplace_back([this] { work(); });
    return true;
}

void NotifyRunner::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        abort_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

bool NotifyRunner::wanted(const NotifyEvent& e) const {
    if (!options_.events.empty() && !options_.events.count(e.event)) return false;
    if (options_.lowestSeverity.empty()) return true;
    const auto& order = options_.severityOrder;
    auto at = std::find(order.begin(), order.end(), e.severity);
    if (at == order.end()) return true;
    return at >= std::find(order.begin(), order.end(), options_.lowestSeverity);
}

std::int64_t NotifyRunner::submit(NotifyEvent e, std::string& error) {
    if (!wanted(e)) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!db_) {
        error = "notify: not started";
        return 0;
    }
    e.seq = 0;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO notify_outbox (event) VALUES (?)", -1, &s, nullptr) != SQLITE_OK) {
        error = std::string("notify outbox: ") + sqlite3_errmsg(db_);
        return 0;
    }
    const std::string json = compactJson(notifyJson(e));
    sqlite3_bind_text(s, 1, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        error = std::string("notify outbox: ") + sqlite3_errmsg(db_);
        return 0;
    }
    e.seq = sqlite3_last_insert_rowid(db_);
    // The seq inside the stored object is the row's own; it is set on reading.
    Item item;
    item.event = e;
    item.due = Clock::now();
    queue_.push_back(std::move(item));

    std::size_t dropped = 0;
    while (queue_.size() > options_.maxQueue) {
        auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Item& i) { return !i.running; });
        if (oldest == queue_.end()) break;
        removeRow(oldest->event.seq);
        queue_.erase(oldest);
        ++dropped;
    }
    const std::int64_t seq = e.seq;
    bool tell = false;
    if (dropped && !dropNoticed_) {
        dropNoticed_ = true;
        tell = true;
    }
    lock.unlock();
    wake_.notify_one();
    if (tell && notice_)
        notice_("notify: the outbox holds " + std::to_string(options_.maxQueue) +
                " events, the oldest are dropped until it has room again");
    return seq;
}

std::size_t NotifyRunner::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::uint64_t NotifyRunner::failedRuns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failedRuns_;
}

bool NotifyRunner::removeRow(std::int64_t seq) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM notify_outbox WHERE seq = ?", -1, &s, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_int64(s, 1, seq);
    const bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    return ok;
}

void NotifyRunner::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        auto now = Clock::now();
        auto next = queue_.end();
        auto earliest = Clock::time_point::max();
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->running) continue;
            if (it->due <= now) {
                next = it;
                break;
            }
            earliest = std::min(earliest, it->due);
        }
        if (next == queue_.end()) {
            if (earliest == Clock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, earliest);
            continue;
        }
        next->running = true;
        const NotifyEvent event = next->event;
        lock.unlock();
        std::string reason;
        const Outcome outcome = run(event, reason);
        finished(event.seq, outcome, reason);
        lock.lock();
    }
}

void NotifyRunner::finished(std::int64_t seq, Outcome outcome, const std::string& reason) {
    std::string tell;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(queue_.begin(), queue_.end(), [seq](const Item& i) { return i.event.seq == seq; });
        if (outcome == Outcome::Delivered) {
            if (!removeRow(seq)) tell = std::string("notify outbox: ") + sqlite3_errmsg(db_);
            if (it != queue_.end()) queue_.erase(it);
            if (failing_) {
                failing_ = false;
                if (tell.empty()) tell = "notify: " + options_.command.front() + " succeeds again";
            }
            if (queue_.size() < options_.maxQueue) dropNoticed_ = false;
        } else {
            ++failedRuns_;
            if (it != queue_.end()) {
                it->running = false;
                it->backoff =
                    it->backoff.count() == 0 ? options_.retryFirst : std::min(options_.retryMax, it->backoff * 2);
                it->due = Clock::now() + it->backoff;
            }
            if (!failing_ && !stopping_) {
                failing_ = true;
                tell = "notify: " + options_.command.front() + " " + reason + " (seq " + std::to_string(seq) +
                       "); its events are kept and tried again";
            }
        }
    }
    wake_.notify_all();
    if (!tell.empty() && notice_) notice_(tell);
}

NotifyRunner::Outcome NotifyRunner::run(const NotifyEvent& e, std::string& reason) {
    // Standard input is one end of a socket pair, so that a program that never
    // reads it cannot raise SIGPIPE in this process (send with MSG_NOSIGNAL).
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        reason = std::string("cannot be started: ") + strerror(errno);
        return Outcome::Failed;
    }
    Fd inChild(in[0]), inParent(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) {
        reason = std::string("cannot be started: ") + strerror(errno);
        return Outcome::Failed;
    }
    Fd outParent(out[0]), outChild(out[1]);

    std::vector<std::string> env;
    for (char** p = environ; p && *p; ++p)
        if (std::strncmp(*p, "ZEMP_", 5) != 0) env.emplace_back(*p);
    for (const auto& [name, value] : notifyVariables(e)) {
        std::string entry = name;
        entry += '=';
        entry += value;
        env.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (int err = 0; !runnable(options_.command.front(), err)) {
        reason = std::string("cannot be started: ") + strerror(err);
        return Outcome::Failed;
    }
    std::vector<std::string> args = options_.command;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inChild.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, outChild.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, outChild.fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        reason = std::string("cannot be started: ") + strerror(rc);
        return Outcome::Failed;
    }
    inChild.reset();
    outChild.reset();

    const std::string input = compactJson(notifyJson(e)) + "\n";
    std::size_t written = 0;
    fcntl(inParent.fd, F_SETFL, fcntl(inParent.fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + options_.timeLimit;
    std::string line;
    auto emit = [&] {
        if (output_) output_(e.seq, line);
        line.clear();
    };
    auto take = [&](const char* buf, ssize_t k) {
        for (ssize_t i = 0; i < k; ++i) {
            if (buf[i] == '\n')
                emit();
            else if (line.size() < options_.maxLineBytes)
                line.push_back(buf[i]);
        }
    };
    bool timedOut = false;
    bool outOpen = true;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        const auto now = Clock::now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        if (abort_) break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            // What it wrote before it ended is still read; a process it left
            // behind holding its output (in its group) goes with it.
            if (outOpen) {
                fcntl(outParent.fd, F_SETFL, fcntl(outParent.fd, F_GETFL) | O_NONBLOCK);
                char buf[4096];
                for (ssize_t k; (k = read(outParent.fd, buf, sizeof buf)) > 0;) take(buf, k);
                ::kill(-pid, SIGKILL);
            }
            break;
        }
        if (!outOpen) {
            // Its output is closed: wait for it to end, within the limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd fds[2];
        nfds_t n = 0;
        fds[n++] = {outParent.fd, POLLIN, 0};
        if (inParent.fd >= 0) fds[n++] = {inParent.fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        const int ready = poll(fds, n, static_cast<int>(std::min<long long>(left + 1, 100)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (n > 1 && fds[1].revents) {
            const ssize_t k = send(inParent.fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
            if (k > 0) written += static_cast<std::size_t>(k);
            if (k < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // it closed its input
            if (written >= input.size()) inParent.reset();
        }
        if (fds[0].revents) {
            char buf[4096];
            const ssize_t k = read(outParent.fd, buf, sizeof buf);
            if (k <= 0) {
                if (k < 0 && errno == EINTR) continue;
                outOpen = false;
                continue;
            }
            take(buf, k);
        }
    }
    if (!line.empty()) emit();
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        reason = timedOut ? "did not end within " + std::to_string(options_.timeLimit.count()) + " ms and was killed"
                 : abort_ ? "was killed as the runner stopped"
                          : "could not be watched and was killed";
        return Outcome::Failed;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Outcome::Delivered;
    reason = exitReason(status);
    return Outcome::Failed;
}
