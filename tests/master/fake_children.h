// Child devices that stand in for the real ones in tests of the default round: each
// decoder keeps where in INFO it was pointed and how many bytes it was given, and
// consumes everything it was given unless told otherwise.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/qor_device.h"

namespace fakes {

struct Call {
    std::string what;  // "ac11.parse40_41", "rc.RoundDone", ...
    long offset;       // from the first INFO byte
    int len;
    bool operator==(const Call& o) const { return what == o.what && offset == o.offset && len == o.len; }
};

inline std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.what << "@" << c.offset << "/" << c.len;
}

// Every call of every fake child, in order. `response` is the master's response_
// (the engine may move its buffer from one response to the next).
struct Journal {
    std::vector<Call> calls;
    unsigned char* const* response = nullptr;
};
inline Journal& journal() {
    static Journal j;
    return j;
}

class Child : public QORSPDevice {
public:
    // Scripted results by decoder name; a decoder without one consumes all it got.
    std::map<std::string, int> results;

    int LoadFromCache(const unsigned char*, int) override { return 0; }
    void RoundDone() override { journal().calls.push_back({tag() + ".RoundDone", 0, 0}); }

protected:
    int take(const char* decoder, const unsigned char* p, int len) {
        journal().calls.push_back({tag() + "." + decoder, static_cast<long>(p - (*journal().response + 6)), len});
        auto it = results.find(decoder);
        if (it != results.end()) return it->second;
        return len < 0 ? -1 : len;
    }
    virtual std::string tag() const = 0;
};

class AC : public Child {
public:
    int parse40_41(const unsigned char* p, int len) { return take("parse40_41", p, len); }
    int parse40_43(const unsigned char* p, int len) { return take("parse40_43", p, len); }
    int parse40_44(const unsigned char* p, int len) { return take("parse40_44", p, len); }
    std::string tag() const override { return "ac" + std::to_string(dataId_); }
};

class DC : public Child {
public:
    explicit DC(const std::string& model) : model(model) {}
    std::string model;
    int parse42_41(const unsigned char* p, int len) { return take("parse42_41", p, len); }
    int parse42_44(const unsigned char* p, int len) { return take("parse42_44", p, len); }
    std::string tag() const override { return "dc" + std::to_string(dataId_); }
};

class RC : public Child {
public:
    int parse41_41(const unsigned char* p, int len) { return take("parse41_41", p, len); }
    int parse41_43(const unsigned char* p, int len) { return take("parse41_43", p, len); }
    int parse41_44(const unsigned char* p, int len) { return take("parse41_44", p, len); }
    int parse40_46(const unsigned char* p, int len) { return take("parse40_46", p, len); }
    int parse42_46(const unsigned char* p, int len) { return take("parse42_46", p, len); }
    std::string tag() const override { return "rc"; }
};

}  // namespace fakes
