// The walls between the folders, read from the sources' own include lines: the
// plug-in side, the frame codec, the lines, the records, the kit, the notification
// runner and the control socket include nothing of zemp-host's program folder, so
// that each builds and is tested without it and zemp.so cannot come to need the
// program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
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
    for (const char* folder :
         {"framework", "common", "ac", "dc", "rc", "master", "plugin", "frame", "line", "records", "kit", "notify", "ctl"}) {
        ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::path(ZEMP_SOURCE_DIR) / folder)) << folder;
        EXPECT_EQ(includes_of(folder, "hostapp/"), std::vector<std::string>{}) << folder;
    }
}

}  // namespace
