/*
 * Configures a master and records one round of it against a simulated plant. The two take turns:
 * RefreshStatus makes the master write its first request, and each answer passed to process()
 * makes it write the next, until lineReset marks the end. A departure from that sequence throws,
 * so a returned script holds a complete round.
 */
#include "bench/round_script.h"

#include <cstring>
#include <stdexcept>

#include "frame/frame_codec.h"
#include "sim/plant.h"

namespace bench {

namespace {

// Keeps the request frames the master writes and sees the round end.
class RecordingLine : public HostServices {
public:
    std::vector<std::string> written;
    bool reset = false;

    void writeLine(QORSPDevice&, const unsigned char* bytes, unsigned int length) override {
        // Copies the bytes, so the entry does not depend on the master's buffer; each call is
        // taken as one whole request frame.
        written.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }
    void lineReset(QORSPDevice&) override { reset = true; }
};

}  // namespace

std::unique_ptr<ZEMP> make_master(const sim::Scenario& s) {
    const Json::Value config = sim::host_config(s);
    auto master = std::make_unique<ZEMP>();
    master->Init(std::weak_ptr<QORController>(), config["data_id"].asUInt(), config);
    if (!master->InitSetting(config)) throw std::runtime_error("the master refused the configuration");
    return master;
}

RoundScript record_round(ZEMP& master, const sim::Scenario& s) {
    RecordingLine line;
    ScopedHostServices scope(line);
    sim::Plant plant(s);
    RoundScript script;
    if (master.RefreshStatus() != 1) throw std::runtime_error("the master started no round");
    std::size_t answered = 0;
    while (!line.reset) {
        if (answered == line.written.size()) throw std::runtime_error("the round stalled: no request to answer");
        // `answered` counts the finished exchanges here, so 17 can pass and an 18th throws.
        if (answered > 16) throw std::runtime_error("the round does not end");
        Exchange e;
        e.request = line.written[answered++];
        e.response = plant.answer(e.request);
        frame::Frame f;
        std::string chars = e.response.substr(0, e.response.size() - 1);  // without '\r'
        if (!frame::decode(chars.data(), chars.size(), f) || f.cid2 != 0)
            throw std::runtime_error("the plant did not answer " + e.request);
        // The two zeros hold the place of LENID, which is copied in at offset 4 below.
        e.decoded = {f.ver, f.adr, f.cid1, f.cid2, 0, 0};
        // LENID counts two characters per INFO byte: 10 bytes give 20.
        const std::uint16_t lenid = static_cast<std::uint16_t>(2 * f.info.size());
        std::memcpy(e.decoded.data() + 4, &lenid, sizeof lenid);  // host byte order, as the engine lays it
        e.decoded.insert(e.decoded.end(), f.info.begin(), f.info.end());
        master.process(reinterpret_cast<unsigned char*>(&e.response[0]), static_cast<unsigned int>(e.response.size()));
        script.infoBytes += e.info();
        script.lineBytes += e.request.size() + e.response.size();
        // Moved last, because the totals above still read `e`.
        script.exchanges.push_back(std::move(e));
    }
    if (answered != line.written.size()) throw std::runtime_error("a request was written after the round ended");
    return script;
}

}  // namespace bench
