/*
 * Asks each address of a line, at one baud rate after another, to identify itself, and sorts what
 * comes back into units, echoes, bad frames and noise. start() opens the line at the first rate
 * and keeps it in first_; run() takes it over, so start() has to come first. For each rate run()
 * makes one report and hands it down to searchRate() and probe(), which fill it in. The loops end
 * through stopped_, endedAtUnit_ and report.opened. The time estimates use the same line_time() as
 * the deadlines in probe(), so the two must change together.
 */
#include "tools/scan.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "frame/frame_codec.h"
#include "line/network_line.h"

namespace scan {

namespace {

using Clock = std::chrono::steady_clock;
using Us = std::chrono::microseconds;

constexpr std::uint8_t kVersion = 0x20;
constexpr std::uint8_t kCid1 = 0x40;
constexpr std::uint8_t kIdentify = 0x51;
constexpr std::size_t kModelBytes = 20;

// Ten bit times a character on an 8N1 line.
Us line_time(int baud, std::size_t chars) {
    // Widened before multiplying, since the product of larger counts would overflow an int; a baud
    // of 0 counts as 1 to avoid dividing by zero. 18 characters at 9600 baud take 18750 us.
    return Us(static_cast<long long>(chars) * 10 * 1000000 / std::max(1, baud));
}

Ms ceil_ms(Us us) { return std::chrono::ceil<Ms>(us); }

// The program's own time around each request (writing it, waking up).
constexpr Ms kProbeAllowance{2};

// Opening the line at a rate: a network line may take its whole connection and
// negotiation time; a serial port is set up and locked in a moment.
Ms open_time(const PortSpec& port) {
    switch (port.kind) {
        case PortSpec::Kind::Serial: return Ms(20);
        case PortSpec::Kind::Tcp: return Ms(NetworkLine::kConnectTimeoutMs);
        case PortSpec::Kind::Rfc2217: return Ms(NetworkLine::kConnectTimeoutMs + NetworkLine::kNegotiateTimeoutMs);
    }
    return Ms(0);
}

// After bytes have come, a pause this long ends the answer.
Us quiet_time(int baud, int timeoutMs) { return std::min<Us>(Ms(timeoutMs), std::max<Us>(Ms(50), line_time(baud, 5))); }

}  // namespace

const std::vector<int>& default_rates() {
    // The order matters: start() opens at the first entry, and a raw TCP search takes its waits
    // from it.
    static const std::vector<int> rates = {9600, 19200, 4800, 2400, 1200, 38400};
    return rates;
}

std::size_t Search::probes() const {
    // An inverted range counts as empty; without the test the negative difference would turn into
    // a huge unsigned number. Addresses 1 to 254 at six rates give 1524 probes, on raw TCP 254.
    const std::size_t addresses = last >= first ? static_cast<std::size_t>(last - first + 1) : 0;
    return addresses * (oneRate() ? std::min<std::size_t>(1, rates.size()) : rates.size());
}

// At 9600 baud and 200 ms a silent probe takes 18.75 + 200 ms, rounded up to 219, plus 2: 221 ms.
// With the longest answer it is 388 ms.
Ms probe_time(int baud, int timeoutMs, bool silent) {
    Us t = line_time(baud, kRequestChars) + Ms(timeoutMs);
    if (!silent) t += line_time(baud, kLongestAnswerChars);
    return ceil_ms(t) + kProbeAllowance;
}

Ms search_time(const Search& s, bool silent) {
    const std::size_t addresses = s.last >= s.first ? static_cast<std::size_t>(s.last - s.first + 1) : 0;
    Ms total{0};
    // Follows the loop of run(): one opening per rate and a single pass on raw TCP. A serial
    // search of 254 silent addresses at 9600 baud alone gives 20 + 254 * 221 = 56154 ms.
    for (std::size_t i = 0; i < s.rates.size() && !(s.oneRate() && i > 0); ++i)
        total += open_time(s.port) + probe_time(s.rates[i], s.timeoutMs, silent) * static_cast<long>(addresses);
    return total;
}

std::string duration_text(Ms d) {
    const long long ms = d.count();
    char text[48];
    if (ms < 60000) {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    } else {
        // Rounded up to whole seconds, so a bound is not shown shorter than it is: 60001 ms
        // becomes "1 min 1 s".
        const long long s = (ms + 999) / 1000;
        if (s < 3600)
            std::snprintf(text, sizeof text, "%lld min %lld s", s / 60, s % 60);
        else
            std::snprintf(text, sizeof text, "%lld h %lld min", s / 3600, (s % 3600 + 59) / 60);
    }
    return text;
}

std::string model_text(const std::vector<std::uint8_t>& model) {
    std::string out;
    for (std::uint8_t b : model) {
        // The backslash is escaped too, as \x5C, so that a real one can't be confused with the
        // start of an escape.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
            continue;
        }
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02X", b);
        out += esc;
    }
    return out;
}

Scanner::Scanner(Search search, int wakeFd) : search_(std::move(search)), wakeFd_(wakeFd) {}

bool Scanner::woken() const {
    if (wakeFd_ < 0) return false;
    // Polls without waiting and reads nothing, so this check doesn't use up the wake signal and
    // later checks can still see it.
    pollfd p{wakeFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

bool Scanner::start(std::string& error) {
    if (search_.rates.empty()) {
        error = "no baud rate to search";
        return false;
    }
    first_ = make_line(search_.port, search_.rates.front(), wakeFd_);
    return first_->open(error);
}

std::vector<RateReport> Scanner::run() {
    std::vector<RateReport> reports;
    std::size_t done = 0;
    for (std::size_t i = 0; i < search_.rates.size() && !stopped_ && !endedAtUnit_; ++i) {
        if (search_.oneRate() && i > 0) break;
        const int baud = search_.rates[i];
        RateReport report;
        report.baud = search_.oneRate() ? 0 : baud;
        // The first rate uses the line start() has opened; later rates make their own, which is
        // still closed and is opened just below.
        std::unique_ptr<Line> line = i == 0 ? std::move(first_) : make_line(search_.port, baud, wakeFd_);
        std::string error;
        if (!line || (!line->isOpen() && !line->open(error))) {
            report.opened = false;
            report.openError = error;
            // The addresses of a rate that could not be opened count as done, so that progress
            // still reaches the total.
            done += static_cast<std::size_t>(search_.last - search_.first + 1);
        } else {
            searchRate(*line, baud, report, done);
            // Closed before the next pass opens the same port at another rate.
            line->close();
        }
        reports.push_back(report);
    }
    return reports;
}

void Scanner::searchRate(Line& line, int baud, RateReport& report, std::size_t& done) {
    const std::size_t total = search_.probes();
    for (int address = search_.first; address <= search_.last; ++address) {
        // Reported before the request is sent, so done does not yet include this address. The time
        // left leaves out the opening of later rates.
        if (onProgress) {
            Progress p;
            p.done = done;
            p.total = total;
            p.baud = report.baud;
            p.address = address;
            // This address and the rest of this rate, then every later rate whole.
            p.left = probe_time(baud, search_.timeoutMs, true) * static_cast<long>(search_.last - address + 1);
            bool later = false;
            for (int r : search_.rates) {
                if (later && !search_.oneRate())
                    p.left +=
                        probe_time(r, search_.timeoutMs, true) * static_cast<long>(search_.last - search_.first + 1);
                later = later || r == baud;
            }
            onProgress(p);
        }
        if (woken() || !probe(line, baud, address, report)) {
            stopped_ = true;
            return;
        }
        ++done;
        if (search_.firstUnit && !units_.empty()) {
            endedAtUnit_ = true;
            return;
        }
        if (!report.opened) {
            // The line went away and did not come back: the rest of this rate is lost.
            done += static_cast<std::size_t>(search_.last - address);
            return;
        }
    }
}

bool Scanner::probe(Line& line, int baud, int address, RateReport& report) {
    const std::string request =
        frame::encode(kVersion, static_cast<std::uint8_t>(address), kCid1, kIdentify, nullptr, 0);
    std::string error;
    ++report.probes;
    if (!line.write(reinterpret_cast<const unsigned char*>(request.data()), request.size(), error)) {
        // A port that went away is opened again once; if that fails too, the rate ends.
        if (line.isOpen() || !line.open(error)) {
            report.opened = false;
            report.openError = error;
        }
        return true;
    }
    const Clock::time_point written = Clock::now();
    // The request's line time is added because write() may return while characters are still on
    // their way out.
    const Clock::time_point firstBy = written + line_time(baud, kRequestChars) + Ms(search_.timeoutMs);
    const Clock::time_point lastBy = firstBy + line_time(baud, kLongestAnswerChars);
    const Us quiet = quiet_time(baud, search_.timeoutMs);
    Clock::time_point deadline = firstBy;

    // One assembler for the whole probe: a frame is only ever taken whole.
    auto assembler = std::make_unique<frame::Assembler>();
    std::size_t received = 0, good = 0;
    unsigned char buffer[256];
    for (;;) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait before its
        // deadline.
        const auto left = std::chrono::ceil<Ms>(deadline - Clock::now());
        if (left.count() <= 0) break;
        std::size_t got = 0;
        const Line::Read r = line.read(buffer, sizeof buffer, got, static_cast<int>(left.count()), error);
        if (r == Line::Read::Timeout) {
            if (Clock::now() >= deadline) break;
            continue;
        }
        if (r == Line::Read::Interrupted) {
            if (woken()) return false;
            continue;
        }
        if (r == Line::Read::Lost) {
            report.opened = line.open(error);
            if (!report.opened) report.openError = error;
            break;
        }
        report.bytes += got;
        received += got;
        bool answered = false;
        for (std::size_t i = 0; i < got; ++i) {
            const frame::Assembler::Event e = assembler->feed(buffer[i]);
            if (e == frame::Assembler::Event::Dropped) ++report.badFrames;
            if (e != frame::Assembler::Event::Frame) continue;
            const std::size_t chars = assembler->size() + 1;
            // The assembler holds one character less than the frame on the line, hence the + 1 in
            // the lengths; the comparison covers all but the request's last character.
            if (assembler->size() + 1 == request.size() &&
                std::equal(assembler->chars(), assembler->chars() + assembler->size(), request.data())) {
                ++report.echoes;
                good += chars;
                continue;
            }
            frame::Frame f;
            if (!frame::decode(assembler->chars(), assembler->size(), f)) {
                ++report.badFrames;
                continue;
            }
            good += chars;
            Unit u;
            u.address = f.adr;
            u.baud = report.baud;
            u.version = f.ver;
            // In an answer the CID2 position carries the RTN.
            u.rtn = f.cid2;
            if (f.cid2 == 0 && !f.info.empty()) {
                u.model.assign(f.info.begin(),
                               f.info.begin() + static_cast<long>(std::min(kModelBytes, f.info.size())));
                while (!u.model.empty() && (u.model.back() == 0 || u.model.back() == ' ')) u.model.pop_back();
                u.identified = true;
            }
            // A frame from another address is recorded as a unit but doesn't end the wait for the
            // one asked.
            answered = answered || f.adr == address;
            // The same address at another rate is a separate unit; a repeat at the same rate is
            // neither counted nor reported again.
            const bool known = std::any_of(units_.begin(), units_.end(),
                                           [&](const Unit& k) { return k.address == u.address && k.baud == u.baud; });
            if (known) continue;
            ++report.units;
            units_.push_back(u);
            if (onUnit) onUnit(u);
        }
        if (answered) break;
        // Each arrival moves the deadline on by the quiet time, but lastBy caps it, so steady
        // noise can't hold the probe beyond its bound.
        deadline = std::min(lastBy, Clock::now() + quiet);
    }
    // Whatever was not a good frame or an echo was noise, a frame left unfinished
    // at the end included.
    report.noise += received - good;
    return true;
}

}  // namespace scan
