// The CPU cost of one whole ZEMP round, against the time the same round takes on
// the 9600-baud line, for plants of growing size; and the heap allocations of a
// round in steady state, per response and per child.
//
//   zemp_round_bench [benchmark flags]      time per round (two ways of feeding it)
//   zemp_round_bench --allocations          the allocation table, then exit
//   zemp_round_bench --rounds SIZE N        N steady rounds in run_rounds(), for
//                                           callgrind's --toggle-collect
//
// BM_RoundDecoded hands every response to process_payload the way the engine lays
// it out (decoded bytes in response_); BM_RoundFrames feeds the response frames to
// the engine's process(), which checks and decodes them first. Both include every
// child's RoundDone and the requests the master writes. Counters per round:
//   info_bytes   INFO bytes decoded
//   line_ms      the round's frames on the line at 9600 baud, both directions
//   per_byte     time per decoded INFO byte (seconds)
//   cpu_of_line  time per round over line time
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/plant_sizes.h"
#include "bench/round_script.h"
#include "tests/host/alloc_counter.h"

namespace {

constexpr int kWarmRounds = 3;

struct Prepared {
    sim::Scenario scenario;
    std::unique_ptr<ZEMP> master;
    bench::RoundScript script;
};

Prepared prepare(const bench::PlantSize& size) {
    Prepared p;
    p.scenario = bench::scaled_scenario(size);
    p.master = bench::make_master(p.scenario);
    p.script = bench::record_round(*p.master, p.scenario);
    return p;
}

void set_counters(benchmark::State& state, const bench::RoundScript& script) {
    using benchmark::Counter;
    state.counters["info_bytes"] = static_cast<double>(script.infoBytes);
    state.counters["line_ms"] = script.lineSeconds() * 1e3;
    state.counters["per_byte"] =
        Counter(static_cast<double>(script.infoBytes), Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["cpu_of_line"] =
        Counter(script.lineSeconds(), Counter::kIsIterationInvariantRate | Counter::kInvert);
}

void round_decoded(benchmark::State& state, bench::PlantSize size) {
    Prepared p = prepare(size);
    bench::NullHost host;
    ScopedHostServices scope(host);
    for (int i = 0; i < kWarmRounds; ++i)
        if (bench::replay_decoded(*p.master, p.script) != 0) {
            state.SkipWithError("the replayed round did not end");
            return;
        }
    for (auto _ : state) benchmark::DoNotOptimize(bench::replay_decoded(*p.master, p.script));
    set_counters(state, p.script);
}

void round_frames(benchmark::State& state, bench::PlantSize size) {
    Prepared p = prepare(size);
    bench::NullHost host;
    ScopedHostServices scope(host);
    const std::uint32_t before = p.master->frameCounters().accepted;
    for (int i = 0; i < kWarmRounds; ++i) bench::replay_frames(*p.master, p.script);
    if (p.master->frameCounters().accepted - before != kWarmRounds * p.script.exchanges.size()) {
        state.SkipWithError("the engine did not take every frame");
        return;
    }
    for (auto _ : state) bench::replay_frames(*p.master, p.script);
    set_counters(state, p.script);
}

// ---- allocations ----

template <typename F>
std::size_t allocations(F&& f) {
    alloc_counter::Counting counting;
    f();
    return counting.count();
}

const char* const kResponseNames[] = {"AC analog", "AC alarms", "RC analog", "RC switches", "RC alarms",
                                      "DC analog", "DC alarms", "AC params", "DC params"};

// The table for one plant: a fresh master's first round, then a steady round
// response by response, then each child's RoundDone in steady state (without and
// with threshold rules left by the host).
void allocation_table(const bench::PlantSize& size) {
    Prepared p = prepare(size);
    bench::NullHost host;
    ScopedHostServices scope(host);
    ZEMP& m = *p.master;
    const bench::RoundScript& s = p.script;

    // Recording took the master's first round; a new master shows what it costs.
    std::unique_ptr<ZEMP> first = bench::make_master(p.scenario);
    const std::size_t firstRound = allocations([&] { bench::replay_decoded(*first, s); });
    for (int i = 0; i < kWarmRounds; ++i) bench::replay_decoded(m, s);
    const std::size_t steady = allocations([&] { bench::replay_decoded(m, s); });

    // One request as the engine writes it (the host's framing, not the plug-in).
    const unsigned char one = 1;
    const std::size_t perRequest = allocations([&] { m.write_pmbus_cmd(0x40, 0x42, &one, 1); });
    m.Reset();

    std::printf(
        "\n== %s: %u AC channels in %zu AC units, %u DC units, %u modules; %zu exchanges, %zu INFO bytes, "
        "%zu line bytes\n",
        size.name.c_str(), size.acChannels, m.acDevices_.size(), size.dcUnits, size.modules, s.exchanges.size(),
        s.infoBytes, s.lineBytes);
    std::printf(
        "round allocations: first round %zu, steady round %zu (of which %zu x %zu for the engine's request "
        "frames)\n",
        firstRound, steady, s.exchanges.size(), perRequest);

    // Response by response: decoders and master, without the next request's frame.
    m.RefreshStatus();
    std::size_t roundDoneInRound = 0;
    for (std::size_t i = 0; i < s.exchanges.size(); ++i) {
        const bench::Exchange& e = s.exchanges[i];
        std::copy(e.decoded.begin(), e.decoded.end(), m.response_);
        const bool last = i + 1 == s.exchanges.size();
        const std::size_t n = allocations([&] { m.process_payload(); });
        if (last) {
            roundDoneInRound = n;
            continue;
        }
        std::printf("  %-12s %5zu INFO bytes: %zu allocations besides the next request\n",
                    i < 9 ? kResponseNames[i] : "?", e.info(), n - perRequest);
    }

    // Each child's RoundDone again, in steady state, alone; then with rules the
    // host left in pendingRules_ (left outside the count: the host's own work).
    std::size_t doneTotal = 0;
    auto done = [&](const char* kind, const auto& children) {
        std::size_t lo = SIZE_MAX, hi = 0, loRuled = SIZE_MAX, hiRuled = 0;
        for (const auto& child : children) {
            const std::size_t plain = allocations([&] { child->RoundDone(); });
            child->pendingRules_.resize(3);
            const std::size_t ruled = allocations([&] { child->RoundDone(); });
            doneTotal += plain;
            lo = std::min(lo, plain);
            hi = std::max(hi, plain);
            loRuled = std::min(loRuled, ruled);
            hiRuled = std::max(hiRuled, ruled);
        }
        std::printf("  RoundDone of each of %zu %s: %zu", children.size(), kind, lo);
        if (hi != lo) std::printf("..%zu", hi);
        std::printf(" allocations; with 3 rules from the host %zu", loRuled);
        if (hiRuled != loRuled) std::printf("..%zu", hiRuled);
        std::printf("\n");
    };
    done("AC units", m.acDevices_);
    done("DC units", m.dcDevices_);
    done("rectifier groups", std::vector<std::shared_ptr<ZEMP_RC>>{m.rcDevice_});
    std::printf(
        "  DC params response with every RoundDone of the round: %zu allocations (the RoundDone calls "
        "alone %zu)\n",
        roundDoneInRound, doneTotal);
}

}  // namespace

// Steady rounds, decoded responses handed to process_payload: the function
// callgrind counts (kept out of line and out of the anonymous namespace so that
// its name stays plain).
__attribute__((noinline)) int run_rounds(ZEMP& master, const bench::RoundScript& script, long n) {
    int ended = 0;
    for (long i = 0; i < n; ++i) ended += bench::replay_decoded(master, script) == 0;
    return ended;
}

int main(int argc, char** argv) {
    const std::vector<bench::PlantSize> sizes = bench::benchmark_sizes();
    if (argc == 4 && std::strcmp(argv[1], "--rounds") == 0) {
        bench::PlantSize size;
        if (!bench::find_size(argv[2], size)) return 2;
        const long n = std::atol(argv[3]);
        Prepared p = prepare(size);
        bench::NullHost host;
        ScopedHostServices scope(host);
        for (int i = 0; i < kWarmRounds; ++i) bench::replay_decoded(*p.master, p.script);
        const int ended = run_rounds(*p.master, p.script, n);
        std::printf("%s: %d of %ld rounds ended; %zu INFO bytes, %zu line bytes per round\n", size.name.c_str(), ended,
                    n, p.script.infoBytes, p.script.lineBytes);
        return ended == n ? 0 : 1;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--allocations") == 0) {
            for (const bench::PlantSize& size : sizes) allocation_table(size);
            return 0;
        }
    for (const bench::PlantSize& size : sizes) {
        benchmark::RegisterBenchmark(("BM_RoundDecoded/" + size.name).c_str(), round_decoded, size);
        benchmark::RegisterBenchmark(("BM_RoundFrames/" + size.name).c_str(), round_frames, size);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
