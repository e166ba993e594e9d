// Telnet on a terminal server's socket: data and commands apart in any chunking,
// 0xFF doubled both ways, COM port commands in and out, and option negotiation
// that settles without a loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/telnet.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Decodes `stream` cut into pieces of `chunk` bytes (0: all at once).
Bytes decode(const Bytes& stream, std::size_t chunk, std::vector<telnet::Command>& commands) {
    // One decoder serves all the pieces, because a command or a doubled 0xFF may be split between
    // two of them and its state has to carry over to the next call.
    telnet::Decoder d;
    Bytes data;
    // One more than the size keeps the step above zero and takes the whole stream in one pass.
    const std::size_t step = chunk ? chunk : stream.size() + 1;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        // Each piece is copied out because the decoder works in place: after the call the first n
        // bytes of the buffer are the plain data, with commands taken out and doubled bytes
        // folded.
        Bytes piece(stream.begin() + static_cast<long>(at),
                    stream.begin() + static_cast<long>(std::min(stream.size(), at + step)));
        const std::size_t n = d.decode(piece.data(), piece.size(), commands);
        data.insert(data.end(), piece.begin(), piece.begin() + static_cast<long>(n));
    }
    return data;
}

// Turns the commands into one string, so that a single comparison checks their verbs, options,
// payloads and order. A negotiation reads "253/37 " and a command without an option shows 0, as in
// "241/0 ". The trailing comma and space belong to the expected text.
std::string describe(const std::vector<telnet::Command>& commands) {
    std::string s;
    for (const telnet::Command& c : commands) {
        s += std::to_string(c.verb) + "/" + std::to_string(c.option);
        // Only a subnegotiation has a payload to show. An expected text that ends in "]" rather
        // than "cut]" also claims that nothing was dropped.
        if (c.verb == telnet::SB) {
            s += "[";
            for (unsigned char b : c.payload) s += std::to_string(b) + ",";
            s += c.truncated ? "cut]" : "]";
        }
        s += " ";
    }
    return s;
}

TEST(TelnetDecoder, DataAndCommandsComeApartInEveryChunking) {
    constexpr unsigned char I = telnet::IAC;
    struct Case {
        const char* name;
        Bytes stream;
        Bytes data;
        std::string commands;
    };
    // In the COM port case 44 is the option, the pair of 0xFF folds to 255 inside the payload, and
    // IAC SE closes it, so 0x7E is data again. A subnegotiation ended by another command is still
    // handed over, before that command and without the truncated mark.
    const Case cases[] = {
        {"plain data", bytes("~2001\r"), bytes("~2001\r"), ""},
        {"a doubled 0xFF is one data byte", {0x41, I, I, 0x42, I, I}, {0x41, 0xFF, 0x42, 0xFF}, ""},
        {"negotiations between data",
         {0x41, I, telnet::DO, 37, 0x42, I, telnet::WILL, 44},
         {0x41, 0x42},
         "253/37 251/44 "},
        {"a COM port answer with a doubled 0xFF in its value",
         {I, telnet::SB, 44, 101, 0, 0, I, I, 0, I, telnet::SE, 0x7E},
         {0x7E},
         "250/44[101,0,0,255,0,] "},
        {"lone commands and codes telnet does not know carry no data",
         {I, telnet::NOP, 0x31, I, telnet::GA, I, 0x10, 0x32, I, telnet::DM},
         {0x31, 0x32},
         "241/0 249/0 16/0 242/0 "},
        {"a stray end of subnegotiation", {0x31, I, telnet::SE, 0x32}, {0x31, 0x32}, ""},
        {"a subnegotiation cut by a negotiation ends there",
         {I, telnet::SB, 99, 1, 2, I, telnet::WONT, 3, 0x33},
         {0x33},
         "250/99[1,2,] 252/3 "},
    };
    for (const Case& c : cases) {
        // Single bytes put a boundary inside every sequence, 2 and 3 shift the boundaries, and 0
        // gives the undivided stream. The result must be the same each time.
        for (std::size_t chunk : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            std::vector<telnet::Command> commands;
            EXPECT_EQ(decode(c.stream, chunk, commands), c.data);
            EXPECT_EQ(describe(commands), c.commands);
        }
    }
}

TEST(TelnetDecoder, AnOverlongSubnegotiationIsCutAndTheDataAfterItKept) {
    Bytes stream{telnet::IAC, telnet::SB, 99};
    // The mask keeps the filler below 0x80, so no byte of it is 0xFF and could be taken for the
    // start of a command.
    for (int i = 0; i < 1000; ++i) stream.push_back(static_cast<unsigned char>(i & 0x7F));
    stream.insert(stream.end(), {telnet::IAC, telnet::SE, 'o', 'k'});
    std::vector<telnet::Command> commands;
    // Bytes beyond the limit are dropped and do not spill into the data; decoding still looks for
    // the closing IAC SE, and "ok" follows it.
    EXPECT_EQ(decode(stream, 7, commands), bytes("ok"));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].truncated);
    EXPECT_EQ(commands[0].payload.size(), telnet::kMaxPayload);
}

TEST(TelnetCodec, EscapedDataAndComPortCommandsDecodeToWhatWasSent) {
    const Bytes data{0x7E, 0xFF, 0x00, 0xFF, 0xFF, 0x0D};
    std::string wire;
    telnet::escape(data.data(), data.size(), wire);
    // Three of the six bytes are 0xFF and each gains a second one, which makes nine.
    EXPECT_EQ(wire.size(), data.size() + 3);
    // A baud rate whose bytes hold 0xFF, and a one-byte setting.
    wire += telnet::com_port(telnet::kSetBaudRate, 0x00FF00FFu) + telnet::com_port(telnet::kSetParity, 1);
    std::vector<telnet::Command> commands;
    EXPECT_EQ(decode(Bytes(wire.begin(), wire.end()), 0, commands), data);
    ASSERT_EQ(commands.size(), 2u);
    std::uint32_t v = 0;
    // The payload goes in with its leading command code; the bytes after the code make the value.
    // v counts only when the call returns true, hence the ASSERT.
    ASSERT_TRUE(telnet::com_port_value(commands[0].payload, v));
    EXPECT_EQ(commands[0].payload[0], telnet::kSetBaudRate);
    EXPECT_EQ(v, 0x00FF00FFu);
    ASSERT_TRUE(telnet::com_port_value(commands[1].payload, v));
    EXPECT_EQ(v, 1u);
    // A value of the wrong width is no value.
    EXPECT_FALSE(telnet::com_port_value({telnet::kSetBaudRate, 0, 0x25}, v));
    // Two value bytes fit neither the four of a baud rate above nor the single one of a data size,
    // here with the server's offset on the code.
    EXPECT_FALSE(telnet::com_port_value({telnet::kServerOffset + telnet::kSetDataSize, 8, 8}, v));
}

TEST(TelnetOptions, AnswersFollowWhatEachSideTakes) {
    using telnet::DO;
    using telnet::DONT;
    using telnet::WILL;
    using telnet::WONT;
    struct Case {
        const char* name;
        std::uint8_t verb, option;
        std::string answer;
    };
    // The verb is what the peer sent. DO and DONT concern this side's use of an option and are
    // answered with WILL or WONT; WILL and WONT concern the peer's use and are answered with DO or
    // DONT. Being told to stop what is already off changes nothing, so the answer is empty.
    const Case cases[] = {
        {"asked to use an option it takes", DO, telnet::kBinary, telnet::negotiation(WILL, telnet::kBinary)},
        {"asked to use one it does not", DO, 37, telnet::negotiation(WONT, 37)},
        {"offered one it lets the peer use", WILL, telnet::kBinary, telnet::negotiation(DO, telnet::kBinary)},
        {"offered one it does not", WILL, telnet::kEcho, telnet::negotiation(DONT, telnet::kEcho)},
        {"told to stop one it never used", DONT, 37, ""},
        {"told the peer stops one it never used", WONT, 37, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first list holds the options this side will use itself, the second those it lets the
        // peer use. A new object for each case keeps agreements from carrying over.
        telnet::Options o({telnet::kBinary}, {telnet::kBinary});
        EXPECT_EQ(o.receive(c.verb, c.option), c.answer);
    }
    // Agreed once, the same request again is not answered; its end is.
    telnet::Options o({telnet::kBinary}, {});
    // These calls share one object and depend on their order: the first DO switches the option on,
    // the second finds it on, and DONT switches it off.
    EXPECT_NE(o.receive(DO, telnet::kBinary), "");
    EXPECT_EQ(o.receive(DO, telnet::kBinary), "");
    EXPECT_TRUE(o.local(telnet::kBinary));
    EXPECT_EQ(o.receive(DONT, telnet::kBinary), telnet::negotiation(WONT, telnet::kBinary));
    EXPECT_FALSE(o.local(telnet::kBinary));
}

// Two sides that answer each other settle: what both take is on, the rest off,
// and the talk stops.
TEST(TelnetOptions, TwoSidesSettleWithoutALoop) {
    telnet::Options client({telnet::kBinary, telnet::kComPort}, {telnet::kBinary});
    telnet::Options server({telnet::kBinary, telnet::kEcho}, {telnet::kBinary});  // takes no COM port option
    // Both sides open before either has heard the other, so requests are under way in both
    // directions at once.
    std::string toServer = client.offer(telnet::kBinary) + client.ask(telnet::kBinary) + client.offer(telnet::kComPort);
    std::string toClient = server.offer(telnet::kEcho) + server.ask(37);
    int exchanges = 0;
    // Feeds everything on one wire to its receiver, empties the wire so that nothing is delivered
    // twice, and returns the joined answers. A new decoder each time will do, since a wire holds
    // only whole commands.
    auto deliver = [](telnet::Options& to, std::string& wire) {
        std::vector<telnet::Command> commands;
        Bytes b(wire.begin(), wire.end());
        telnet::Decoder d;
        d.decode(b.data(), b.size(), commands);
        std::string answers;
        for (const telnet::Command& c : commands) answers += to.receive(c.verb, c.option);
        wire.clear();
        return answers;
    };
    // The cap of 20 lets two sides that never settle fail the check below instead of hanging the
    // test.
    while ((!toServer.empty() || !toClient.empty()) && exchanges < 20) {
        const std::string fromServer = deliver(server, toServer);
        const std::string fromClient = deliver(client, toClient);
        // Answers are queued only after both deliveries, so they travel in the next round.
        toClient += fromServer;
        toServer += fromClient;
        ++exchanges;
    }
    EXPECT_LT(exchanges, 5);
    EXPECT_TRUE(client.local(telnet::kBinary) && client.remote(telnet::kBinary));
    EXPECT_TRUE(server.local(telnet::kBinary) && server.remote(telnet::kBinary));
    // The client offered this option and the server does not take it, so the client has to
    // remember the refusal; the server does the same below for 37, which it asked for.
    EXPECT_TRUE(client.refusedLocal(telnet::kComPort));
    EXPECT_FALSE(client.remote(telnet::kEcho));
    EXPECT_TRUE(server.refusedRemote(37));
}

}  // namespace
