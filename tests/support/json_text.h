// JSON texts of the tests: parsed, and a plant's configuration to add to.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

namespace testjson {

// `text` as JSON; text that is not fails the test (and gives null).
inline Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string why;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &why)) << text << ": " << why;
    return v;
}

// A plant's configuration, on a serial port of site "north-1", with `extra`'s
// members ("" none) added.
inline Json::Value plant_with(const std::string& extra) {
    return parse(R"({"port": "/dev/ttyUSB0", "rcSetting": {}, "site": "north-1")" +
                 (extra.empty() ? std::string() : ", " + extra) + "}");
}

}  // namespace testjson
