// One JSON object per line, its members in the order they were added (the event
// streams of zemp-host put "event" first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::string json_quote(const std::string& text);
// The same, added to `out`.
void json_append_quoted(std::string& out, std::string_view text);
// The shortest decimal text that reads back as the same single-precision value,
// always with a fraction or exponent (10 -> 10.0); null for NaN and infinities.
std::string json_float(float value);

class JsonObject {
public:
    JsonObject& str(const char* key, const std::string& value);
    JsonObject& num(const char* key, long long value);
    JsonObject& real(const char* key, float value);
    JsonObject& flag(const char* key, bool value);
    // A value that already is JSON text (an object or an array).
    JsonObject& raw(const char* key, const std::string& json);
    std::string text() const { return body_ + "}"; }

private:
    void key(const char* k);
    std::string body_ = "{";
};
