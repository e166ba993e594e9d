// A folder of this test process's own, made fresh under the test's temporary
// folder the first time it is asked for. Names built from the process id alone
// meet the files of an earlier run whose process had the same id (a store left
// behind there was opened again, with its old rows and alarms).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testtmp {

inline const std::string& process_dir() {
    static const std::string dir = [] {
        std::string pattern = testing::TempDir();
        if (pattern.empty() || pattern.back() != '/') pattern += '/';
        pattern += "zemp-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data())) {
            ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
            std::abort();
        }
        return std::string(name.data());
    }();
    return dir;
}

// `name` in this process's own folder.
inline std::string path(const std::string& name) { return process_dir() + "/" + name; }

}  // namespace testtmp
