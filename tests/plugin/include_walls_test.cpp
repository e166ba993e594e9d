// The walls between the folders, read from the sources' own include lines: the
// plug-in side, the frame codec, the lines, the records, the kit, the notification
// runner and the control socket include nothing of zemp-host's program folder, so
// that each builds and is tested without it and zemp.so cannot come to need the
// program; and no folder, nor any room of zemp-host, includes its way round to
// itself, so that each library links only the ones below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// "path:line: #include ..." for every include in `folder` of a header under `banned`.
std::vector<std::string> includes_of(const std::string& folder, const std::string& banned) {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> found;
    const std::filesystem::path root = std::filesystem::path(ZEMP_SOURCE_DIR) / folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        std::ifstream f(entry.path());
        std::string line;
        std::smatch m;
        for (int n = 1; std::getline(f, line); ++n)
            if (std::regex_search(line, m, include) && m[1].str().rfind(banned, 0) == 0)
                found.push_back(folder + "/" + entry.path().filename().string() + ":" + std::to_string(n) + ": " +
                                m[1].str());
    }
    return found;
}

TEST(IncludeWalls, TheLowerFoldersIncludeNothingOfTheProgram) {
    for (const char* folder : {"framework", "common", "ac", "dc", "rc", "master", "plugin", "frame", "line", "records",
                               "kit", "notify", "ctl"}) {
        ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::path(ZEMP_SOURCE_DIR) / folder)) << folder;
        EXPECT_EQ(includes_of(folder, "hostapp/"), std::vector<std::string>{}) << folder;
    }
}

// The folders of the tree, and zemp-host's rooms as folders of their own.
const char* const kFolders[] = {"framework", "common",  "ac",       "dc",       "rc",     "master",  "plugin", "frame",
                                "line",      "records", "kit",      "settings", "net",    "linerec", "sim",    "tools",
                                "host",      "cli",     "testhost", "hostapp",  "notify", "ctl"};

// The folder a source path is in: "line" for "line/serial_line.h", the room for
// "hostapp/export/mqtt/outbox.h" ("hostapp/export"), "hostapp" for what is at its
// top (main.cpp). Empty for a path that names no folder of the tree.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) return std::string();
    const std::string top = path.substr(0, slash);
    if (top != "hostapp") {
        for (const char* f : kFolders)
            if (top == f) return top;
        return std::string();
    }
    const std::size_t room = path.find('/', slash + 1);
    return room == std::string::npos ? top : path.substr(0, room);
}

// Folder -> folder it includes -> one include that says so ("path:line: header").
using IncludeGraph = std::map<std::string, std::map<std::string, std::string>>;

IncludeGraph include_graph() {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    IncludeGraph graph;
    const std::filesystem::path source(ZEMP_SOURCE_DIR);
    for (const char* top : kFolders) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source / top)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".h" && ext != ".cpp") continue;
            const std::string path = std::filesystem::relative(entry.path(), source).generic_string();
            const std::string from = folder_of(path);
            std::ifstream f(entry.path());
            std::string line;
            std::smatch m;
            for (int n = 1; std::getline(f, line); ++n) {
                if (!std::regex_search(line, m, include)) continue;
                const std::string to = folder_of(m[1].str());
                if (to.empty() || to == from) continue;
                graph[from].emplace(to, path + ":" + std::to_string(n) + ": " + m[1].str());
            }
        }
    }
    return graph;
}

// A cycle of the graph as the includes that close it, or empty for none.
std::vector<std::string> a_cycle(const IncludeGraph& graph) {
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::vector<std::string> cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        const auto out = graph.find(node);
        if (out != graph.end()) {
            for (const auto& [to, include] : out->second) {
                if (state[to] == 1) {
                    auto at = std::find(path.begin(), path.end(), to);
                    for (auto it = at; it != path.end(); ++it) {
                        const std::string& next = (it + 1 == path.end()) ? to : *(it + 1);
                        cycle.push_back(*it + " -> " + next + " (" + graph.at(*it).at(next) + ")");
                    }
                    return true;
                }
                if (state[to] == 0 && visit(to)) return true;
            }
        }
        path.pop_back();
        state[node] = 2;
        return false;
    };
    for (const auto& [node, out] : graph)
        if (state[node] == 0 && visit(node)) break;
    return cycle;
}

TEST(IncludeWalls, NoFolderNorRoomOfTheProgramIncludesItsWayRoundToItself) {
    for (const char* folder :
         {"hostapp/config", "hostapp/poll", "hostapp/events", "hostapp/history", "hostapp/export", "hostapp/simulate"})
        ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::path(ZEMP_SOURCE_DIR) / folder)) << folder;
    const IncludeGraph graph = include_graph();
    // The walls are read from the includes that are there: the rooms include each
    // other, and the program its rooms.
    ASSERT_TRUE(graph.count("hostapp/poll") && graph.at("hostapp/poll").count("hostapp/events"));
    ASSERT_TRUE(graph.count("hostapp") && graph.at("hostapp").count("hostapp/poll"));
    EXPECT_EQ(a_cycle(graph), std::vector<std::string>{});
}

}  // namespace
