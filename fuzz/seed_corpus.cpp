// Writes a fuzz target's seed corpus from its list: one file per line.
//
//   zemp_fuzz_seeds LIST DIR
//
// A line is hex bytes, with blanks and bars allowed for reading ("01 | 08 98"),
// a frame as text starting with '~' (written as it stands, with the final
// carriage return added), or a JSON document starting with '{' or '[' (written as
// it stands). Blank lines and lines starting with '#' are skipped.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool hex_line(const std::string& line, std::vector<unsigned char>& out) {
    std::string digits;
    for (char c : line) {
        if (c == ' ' || c == '|' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zemp_fuzz_seeds LIST DIR\n";
        return 2;
    }
    std::ifstream list(argv[1]);
    if (!list) {
        std::cerr << "zemp_fuzz_seeds: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string line;
    int lineNo = 0;
    int written = 0;
    while (std::getline(list, line)) {
        ++lineNo;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<unsigned char> bytes;
        if (line[0] == '~') {
            bytes.assign(line.begin(), line.end());
            bytes.push_back('\r');
        } else if (line[0] == '{' || line[0] == '[') {
            bytes.assign(line.begin(), line.end());  // a JSON document as it stands
        } else if (!hex_line(line, bytes)) {
            std::cerr << argv[1] << ":" << lineNo << ": not hex bytes\n";
            return 1;
        }
        char name[32];
        std::snprintf(name, sizeof name, "/seed-%03d", lineNo);
        std::ofstream out(std::string(argv[2]) + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::cerr << "zemp_fuzz_seeds: cannot write into " << argv[2] << "\n";
            return 1;
        }
        ++written;
    }
    std::cout << written << " seeds from " << argv[1] << "\n";
    return 0;
}
