// zemp-ctl: asks a running zemp-host through its control socket.
#include <dirent.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/program_cli.h"
#include "ctl/ctl_client.h"
#include "ctl/ctl_protocol.h"
#include "kit/json_line.h"

namespace {

// Also the status when the host is connected to but gives no usable reply, and when an exception
// reaches main. kRefused covers both a refusal in the reply and a socket whose rights shut this
// user out.
constexpr int kNotRunning = 1;
constexpr int kRefused = 3;
const char* kRunDir = "/run/zemp";

// The shortest text that reads back as the number, with a fraction or an
// exponent as JSON writes it (53.0): the plant's values are single precision, and
// JSON's seventeen digits show 45.2 as 45.200000000000003, or as
// 45.200000762939453 where a float was widened on the way.
std::string readableNumber(double d) {
    const float f = static_cast<float>(d);
    // A widened float comes back unchanged from the round trip, so 45.200000762939453 is written
    // as the float 45.2. The double 45.2 is not such a value and goes through the loop below.
    if (static_cast<double>(f) == d) return json_float(f);
    char buf[32];
    // Tries more digits until the text reads back as the same number: 45.2 gives 5e+01, then 45,
    // then 45.2, and stops at three. Seventeen digits are enough for any finite double, so the
    // loop ends with a text that fits; cell() keeps infinities and NaN away.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    // 16777217 is no exact float and comes out of the loop without a point, so it becomes
    // 16777217.0 and still reads as a real number.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string cell(const Json::Value& v) {
    if (v.isNull()) return "-";
    if (v.isString()) return v.asString();
    if (v.isBool()) return v.asBool() ? "yes" : "no";
    // Tests the stored type, not whether the value is a number: an integer 53 falls through to
    // ctlLine and stays 53, while a real 53 shows as 53.0. Nested lists and objects fall through
    // too and fill one cell as compact JSON.
    if (v.type() == Json::realValue && std::isfinite(v.asDouble())) return readableNumber(v.asDouble());
    std::string s = ctlLine(v);
    return s;
}

// The columns of a table of objects: the naming ones first, the rest by name.
std::vector<std::string> columnsOf(const Json::Value& rows) {
    static const std::vector<std::string> first{"plant", "device", "key", "name", "value", "unit", "severity", "state"};
    // The set drops the names that rows share and sorts the rest. Taking the naming columns out of
    // it as they are placed keeps them from appearing twice: members age, key and value give key,
    // value, age.
    std::set<std::string> all;
    for (const auto& r : rows)
        for (const auto& m : r.getMemberNames()) all.insert(m);
    std::vector<std::string> out;
    for (const auto& f : first)
        if (all.erase(f)) out.push_back(f);
    out.insert(out.end(), all.begin(), all.end());
    return out;
}

// Columns padded to their widest cell; `head` empty: no heading line.
void printTable(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
    // The widest row counts as well as the heading, since the heading may be empty, as it is for a
    // single object.
    std::size_t columns = head.size();
    for (const auto& r : rows) columns = std::max(columns, r.size());
    std::vector<std::size_t> width(columns, 0);
    for (std::size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
    for (const auto& r : rows)
        for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    auto line = [&](const std::vector<std::string>& r) {
        std::string out;
        for (std::size_t i = 0; i < r.size(); ++i) {
            out += r[i];
            // Pads to the column's width plus two blanks: in a column 6 wide, "P1" is followed by
            // 6 blanks and the next cell starts at offset 8. The last cell gets none, so lines
            // carry no padding at their end.
            if (i + 1 < r.size()) out += std::string(width[i] - r[i].size() + 2, ' ');
        }
        std::cout << out << "\n";
    };
    if (!head.empty()) line(head);
    for (const auto& r : rows) line(r);
}

// A readable form of any result: a list of objects as a table, an object as
// name and value, anything else as it is.
void printReadable(const Json::Value& result) {
    if (result.isArray()) {
        if (result.empty()) {
            std::cout << "(none)\n";
            return;
        }
        // One element that is no object turns the whole list into plain lines, because columnsOf
        // asks each row for its member names, which a text or a number does not have.
        bool objects = true;
        for (const auto& r : result) objects = objects && r.isObject();
        if (!objects) {
            for (const auto& r : result) std::cout << cell(r) << "\n";
            return;
        }
        const auto head = columnsOf(result);
        std::vector<std::vector<std::string>> rows;
        for (const auto& r : result) {
            std::vector<std::string> row;
            row.reserve(head.size());
            // A row without this member yields null and so "-", which keeps each row as long as
            // the heading.
            for (const auto& c : head) row.push_back(cell(r[c]));
            rows.push_back(std::move(row));
        }
        printTable(head, rows);
        return;
    }
    if (result.isObject()) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& m : result.getMemberNames()) rows.push_back({m + ":", cell(result[m])});
        printTable({}, rows);
        return;
    }
    std::cout << cell(result) << "\n";
}

// The one socket below the run directory, when --socket is not given.
int findSocket(std::string& path, const cli::Program& program) {
    std::vector<std::string> found;
    if (DIR* d = ::opendir(kRunDir)) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0)
                found.push_back(std::string(kRunDir) + "/" + name);
        }
        ::closedir(d);
    }
    // readdir gives no fixed order; sorting keeps the list in the message below the same from run
    // to run.
    std::sort(found.begin(), found.end());
    if (found.empty())
        return program.fail(kNotRunning, std::string("zemp-host is not running: no socket in ") + kRunDir +
                                             " (name one with --socket)");
    if (found.size() > 1) {
        std::string list;
        for (const auto& f : found) list += (list.empty() ? "" : ", ") + f;
        return program.refuse("several zemp-host instances run (" + list + "): name one with --socket");
    }
    path = found.front();
    return 0;
}

// Checks the whole command line before it looks for a socket, so a mistyped command is reported as
// such even when no host runs. The return value is the exit status.
int run(int argc, char** argv) {
    cli::Program program("zemp-ctl", "zemp-ctl [--socket PATH] [--json] COMMAND [ARGUMENT...]",
                         "Asks a running zemp-host through its control socket. Commands:\n"
                         "  status                     the plants, their lines and alarms\n"
                         "  plants                     the plants and their devices\n"
                         "  alarms [--severity S]      the active alarms, of severity S and above\n"
                         "  values PLANT [DEVICE]      the last published values\n"
                         "  get PLANT DEVICE KEY       one value, asked of the live device\n"
                         "  reload                     reread the configuration, as SIGHUP does",
                         "Exit status: 0 answered, 1 zemp-host not running (or not answering), 2 bad command line, "
                         "3 request refused.");
    std::string socket;
    std::string severity;
    bool json = false;
    int timeoutSeconds = 10;
    std::vector<std::string> words;
    auto& app = program.app();
    app.add_option("--socket", socket, "the control socket (default: the only one in /run/zemp)");
    app.add_option("--severity", severity, "alarms: the lowest severity shown");
    app.add_option("--timeout", timeoutSeconds, "seconds to wait for the reply (default 10)");
    app.add_flag("--json", json, "the reply's result as JSON, for scripts");
    app.add_option("words", words, "the command and its arguments");
    if (auto status = program.parse(argc, argv)) return *status;
    if (timeoutSeconds <= 0) return program.refuse("--timeout must be a positive number of seconds");

    if (words.empty()) return program.refuse("no command (see --help)");
    const std::string command = words.front();
    const std::size_t given = words.size() - 1;
    Json::Value request(Json::objectValue);
    request["command"] = command;
    // How many arguments a command takes, and the request member each one fills, by position.
    // `names` must hold at least `most` entries, since the loop below indexes it by argument. The
    // commands and member names must match those dispatch() reads in ctl/ctl_protocol.cpp.
    struct Shape {
        std::size_t least, most;
        std::vector<const char*> names;
    };
    const std::map<std::string, Shape> shapes{
        {"status", {0, 0, {}}},
        {"plants", {0, 0, {}}},
        {"alarms", {0, 0, {}}},
        {"values", {1, 2, {"plant", "device"}}},
        {"get", {3, 3, {"plant", "device", "key"}}},
        {"reload", {0, 0, {}}},
    };
    const auto shape = shapes.find(command);
    if (shape == shapes.end()) return program.refuse("unknown command \"" + command + "\" (see --help)");
    if (given < shape->second.least || given > shape->second.most)
        return program.refuse(command + ": wrong number of arguments (see --help)");
    // "get P D K" sets plant, device and key to P, D and K. "values P" sets only plant; the device
    // is left out rather than sent empty, which the server would refuse.
    for (std::size_t i = 0; i < given; ++i) request[shape->second.names[i]] = words[i + 1];
    if (!severity.empty()) {
        if (command != "alarms") return program.refuse("--severity goes with alarms only");
        request["severity"] = severity;
    }

    if (socket.empty()) {
        if (int status = findSocket(socket, program)) return status;
    }
    Json::Value reply;
    std::string error;
    switch (ctlCall(socket, request, std::chrono::seconds(timeoutSeconds), reply, error)) {
        case CtlCall::NotRunning:
            return program.fail(kNotRunning, "zemp-host is not running: cannot connect to " + socket + ": " + error);
        case CtlCall::Denied:
            return program.fail(
                kRefused, "refused by " + socket + ": " + error + " (the socket is for its group: run as a member)");
        case CtlCall::Failed: return program.fail(kNotRunning, "zemp-host does not answer on " + socket + ": " + error);
        case CtlCall::Answered: break;
    }
    // ctlCall has already made sure that "ok" is there and is a boolean; the types of "error" and
    // "result" are not checked before this point.
    if (!reply["ok"].asBool()) return program.fail(kRefused, command + ": " + reply["error"].asString());
    if (json)
        std::cout << ctlLine(reply["result"]) << "\n";
    else
        printReadable(reply["result"]);
    return 0;
}

}  // namespace

// Catches what the JSON library throws on a reply of unexpected shape, such as an "error" that is
// an object, so that it ends in a message and a status.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zemp-ctl: %s\n", e.what());
        return kNotRunning;
    }
}
