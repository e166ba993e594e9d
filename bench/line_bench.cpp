// A round on a line paced like the real one: the simulator's plant on a
// pseudo-terminal answers at 9600 baud (one byte per ten bit times) and the host's
// serial code and poll loop drive a master against it. For each round: its wall
// time, and the bytes that crossed the line in each direction.
//
//   zemp_line_bench files SIZE DIR            write DIR/SIZE.scenario.json and
//                                             DIR/SIZE.config.json for zemp-host
//   zemp_line_bench host-events FILE          sum up zemp-host --json events
//   zemp_line_bench run fixed|template SIZE ROUNDS
//                                             poll a master of this program
//
// "fixed" is the ZEMP round; "template" the master template's own floating-point
// round, which pauses before each response. The template runs over children that
// keep the templates' own floating-point decoders: ZEMP's children replace them
// with fixed-point ones, which cannot read the floating-point answers (over
// them the template's round stalls at the AC analog response).
// The line figures: wire = every byte both ways at ten bits per byte; paced = what
// the simulator's pacing imposes, which is less: the requests cross the
// pseudo-terminal at once, and an answer's first byte goes out without waiting, so
// an answer of n bytes takes n - 1 byte times. Wall time over paced time is the
// host's own share of the round.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "bench/plant_sizes.h"
#include "hostapp/events/event_fanout.h"
#include "hostapp/events/event_sinks.h"
#include "hostapp/poll/poll_loop.h"
#include "line/serial_line.h"
#include "kit/stop_signal.h"
#include "hostapp/poll/work_queue.h"

#include "master/zemp.h"
#include "sim/pty_server.h"

using namespace hostapp;

namespace {

constexpr unsigned kBaud = 9600;

struct RoundLine {
    long ms = 0;
    std::string result;
    int requests = 0;
    std::size_t sent = 0, received = 0;  // bytes, '\r' included
};

double wire_ms(std::size_t bytes) { return bytes * 10.0 * 1000.0 / kBaud; }

// One line per round and a summary over the complete rounds after the first.
void print_rounds(std::FILE* out, const char* what, const std::vector<RoundLine>& rounds) {
    double ms = 0, wire = 0, paced = 0;
    int counted = 0;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const RoundLine& r = rounds[i];
        const double w = wire_ms(r.sent + r.received), p = wire_ms(r.received - static_cast<std::size_t>(r.requests));
        std::fprintf(out,
                     "%s round %zu: %s, %d requests, %ld ms; bytes out %zu, in %zu; wire %.1f ms, paced %.1f ms; "
                     "wall/wire %.4f, wall/paced %.4f\n",
                     what, i + 1, r.result.c_str(), r.requests, r.ms, r.sent, r.received, w, p, r.ms / w, r.ms / p);
        if (i == 0 || r.result != "complete") continue;  // the first round may carry the model check
        ms += r.ms;
        wire += w;
        paced += p;
        ++counted;
    }
    if (counted == 0) return;
    std::fprintf(out,
                 "%s summary over %d rounds: %.1f ms per round; wire %.1f ms, paced %.1f ms; wall/wire %.4f, "
                 "wall/paced %.4f: the host adds %.1f ms per round, %.2f%% of the wire time\n",
                 what, counted, ms / counted, wire / counted, paced / counted, ms / wire, ms / paced,
                 (ms - paced) / counted, (ms - paced) / wire * 100.0);
}

// ---- zemp-host's events ----

int host_events(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    std::vector<RoundLine> rounds;
    RoundLine current;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (std::string line; std::getline(in, line);) {
        Json::Value e;
        std::string errs;
        if (!reader->parse(line.data(), line.data() + line.size(), &e, &errs)) continue;
        const std::string kind = e["event"].asString();
        if (kind == "tx") current.sent += e["frame"].asString().size() + 1;  // the frame without its '\r'
        if (kind == "rx") current.received += e["frame"].asString().size() + 1;
        if (kind == "round") {
            current.ms = e["ms"].asInt64();
            current.result = e["result"].asString();
            current.requests = e["requests"].asInt();
            rounds.push_back(current);
            current = RoundLine{};
        }
    }
    print_rounds(stdout, "zemp-host", rounds);
    return rounds.empty() ? 1 : 0;
}

// ---- files for zemp-host ----

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

int files(const bench::PlantSize& size, const std::string& dir) {
    const sim::Scenario s = bench::scaled_scenario(size);
    Json::Value config = sim::host_config(s);
    // The longest answer of a large plant takes seconds on the line.
    config["timeout_ms"] = 20000;
    config["interval_s"] = 0;
    Json::StreamWriterBuilder w;
    if (!write_file(dir + "/" + size.name + ".scenario.json", sim::scenario_to_json(s)) ||
        !write_file(dir + "/" + size.name + ".config.json", Json::writeString(w, config))) {
        std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}

// ---- a master of this program on the paced line ----

// Counts the bytes of each round and keeps its report; everything else is dropped.
class LineCounter : public QuietSink {
public:
    std::vector<RoundLine> rounds;

    void frame(bool outgoing, const std::string& chars, const frame::Frame&) override {
        (outgoing ? current_.sent : current_.received) += chars.size() + 1;
    }
    void round(const RoundReport& r) override {
        current_.ms = r.ms;
        current_.result = r.result;
        current_.requests = r.requests;
        rounds.push_back(current_);
        current_ = RoundLine{};
    }
    void error(const ErrorReport& e) override {
        std::fprintf(stderr, "error: %s %s\n", e.what.c_str(), e.text.c_str());
    }

private:
    RoundLine current_;
};

// The ZEMP children's records and tables, with the templates' decoders.
class FloatAC : public PMBusPowerAC<tele_c_zemp_ac, tele_c_zemp_ac_channel, 5257> {
public:
    void DoImpCheckAlert() override {}
};
class FloatDC : public PMBusPowerDC<tele_c_zemp_dc, 5258> {
public:
    using PMBusPowerDC::PMBusPowerDC;
    void DoImpCheckAlert() override {}
};
using FloatRC = PMBusPowerRC<tele_c_zemp_rc, tele_c_zemp_rc_channel, 5259>;
using TemplateMaster = PMBusPower<FloatAC, FloatDC, FloatRC>;

int run(const std::string& cycle, const bench::PlantSize& size, long rounds) {
    const sim::Scenario s = bench::scaled_scenario(size);
    std::shared_ptr<QORSPDevice> master;
    if (cycle == "fixed")
        master = std::make_shared<ZEMP>();
    else if (cycle == "template")
        master = std::make_shared<TemplateMaster>(std::vector<std::string>{"ZEMP"});
    else {
        std::fprintf(stderr, "no cycle \"%s\": fixed or template\n", cycle.c_str());
        return 2;
    }

    // The template's decoders trace to standard output; the figures go to stderr.
    std::fflush(stdout);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);

    sim::PtyServer server(s);
    server.pace_baud = kBaud;
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    StopSignal stop;
    SerialLine line(server.path(), kBaud, stop.fd());
    if (!line.open(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    LineCounter events;
    WorkQueue worker;
    PollSettings settings;
    settings.timeoutMs = 20000;
    settings.intervalS = 0;
    settings.rounds = rounds;
    PollLoop loop(*master, line, events, worker, stop, settings);
    ScopedHostServices services(loop);
    const Json::Value config = sim::host_config(s);
    master->Init(std::weak_ptr<QORController>(), config["data_id"].asUInt(), config);
    if (!master->InitSetting(config)) {
        std::fprintf(stderr, "the master refused the configuration\n");
        return 1;
    }
    worker.start();
    loop.run();
    worker.finish();
    server.stop();

    const std::string what = cycle + " " + size.name;
    print_rounds(stderr, what.c_str(), events.rounds);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: zemp_line_bench files SIZE DIR | host-events FILE | run fixed|template SIZE ROUNDS\n"
                 "sizes:");
    for (const bench::PlantSize& s : bench::benchmark_sizes()) std::fprintf(stderr, " %s", s.name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string what = argv[1];
    if (what == "host-events" && argc == 3) return host_events(argv[2]);
    bench::PlantSize size;
    if (what == "files" && argc == 4 && bench::find_size(argv[2], size)) return files(size, argv[3]);
    if (what == "run" && argc == 5 && bench::find_size(argv[3], size)) return run(argv[2], size, std::atol(argv[4]));
    return usage();
}
