// Published records made field by field from their descriptions, and a history
// database of them, for the status page's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sqlite3.h>
#include <unistd.h>

#include "hostapp/history/history_store.h"
#include "records/plant_records.h"
#include "tests/support/temp_dir.h"

using namespace hostapp;

namespace page_fixture {

using Bytes = std::vector<unsigned char>;

inline std::string temp_path(const std::string& name) { return testtmp::path(name); }

inline void put_f32(Bytes& b, const records::Record& r, const char* field, float v, std::size_t at = 0) {
    std::memcpy(b.data() + at + records::field_of(r, field).offset, &v, sizeof v);
}
inline void put_u8(Bytes& b, const records::Record& r, const char* field, std::uint8_t v, std::size_t at = 0,
                   std::size_t element = 0) {
    b.at(at + records::field_of(r, field).offset + element) = v;
}
inline void put_id(Bytes& b, std::uint32_t id) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(id >> (8 * i));
}

// A DC unit's record: voltage, current, output voltage state (1 low, 2 high)
// and its two fuses' states (3 blown).
inline Bytes dc_record(std::uint32_t id, float volts, float amperes, std::uint8_t state = 0, std::uint8_t fuse1 = 0,
                       std::uint8_t fuse2 = 0) {
    Bytes b(records::kDc.size, 0);
    put_id(b, id);
    put_f32(b, records::kDc, "dc_voltage", volts);
    put_f32(b, records::kDc, "dc_current", amperes);
    put_u8(b, records::kDc, "dc_state", state);
    put_u8(b, records::kDc, "alert_m_count", 2);
    put_u8(b, records::kDc, "alert_m", fuse1, 0, 0);
    put_u8(b, records::kDc, "alert_m", fuse2, 0, 1);
    return b;
}

// An AC unit's record of `channels` channels, channel k at `volts` + k.
inline Bytes ac_record(std::uint32_t id, std::size_t channels, float volts, float hertz = 50.0f) {
    Bytes b(records::kAcHeader.size + channels * records::kAcChannel.size, 0);
    put_id(b, id);
    put_f32(b, records::kAcHeader, "current_a", 10.0f);
    put_u8(b, records::kAcHeader, "channel_count", static_cast<std::uint8_t>(channels));
    for (std::size_t k = 0; k < channels; ++k) {
        const std::size_t at = records::kAcHeader.size + k * records::kAcChannel.size;
        put_f32(b, records::kAcChannel, "voltage_a", volts + static_cast<float>(k), at);
        put_f32(b, records::kAcChannel, "voltage_b", volts + static_cast<float>(k), at);
        put_f32(b, records::kAcChannel, "voltage_c", volts + static_cast<float>(k), at);
        put_f32(b, records::kAcChannel, "frequency", hertz, at);
    }
    return b;
}

// The rectifier group's record with one module of `amperes` per entry.
inline Bytes rc_record(std::uint32_t id, float volts, const std::vector<float>& amperes) {
    Bytes b(records::kRcHeader.size + amperes.size() * records::kRcModule.size, 0);
    put_id(b, id);
    put_f32(b, records::kRcHeader, "output_voltage", volts);
    put_u8(b, records::kRcHeader, "module_count", static_cast<std::uint8_t>(amperes.size()));
    for (std::size_t k = 0; k < amperes.size(); ++k)
        put_f32(b, records::kRcModule, "output_current", amperes[k],
                records::kRcHeader.size + k * records::kRcModule.size);
    return b;
}

// A fresh history database made by the store, removed when the fixture goes.
// Rows go in without waiting for the disk, so that a long period is quick to make.
class History {
public:
    explicit History(const std::string& name) : path_(temp_path(name)) {
        std::remove(path_.c_str());
        std::string error;
        HistoryStore store;
        EXPECT_EQ(store.open(path_, error), HistoryStore::Open::Ready) << error;
        store.close();
        EXPECT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
        sqlite3_exec(db_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "INSERT INTO history(device, data_id, time, bytes) VALUES (?1, ?2, ?3, ?4)", -1,
                           &insert_, nullptr);
    }
    ~History() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
        std::remove(path_.c_str());
    }
    void add(std::uint32_t device, int dataId, std::int64_t time, const Bytes& b) {
        sqlite3_bind_int64(insert_, 1, device);
        sqlite3_bind_int64(insert_, 2, dataId);
        sqlite3_bind_int64(insert_, 3, time);
        sqlite3_bind_blob(insert_, 4, b.empty() ? "" : static_cast<const void*>(b.data()), static_cast<int>(b.size()),
                          SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert_), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_reset(insert_);
    }
    // As a history written before the store kept an index on the time.
    void withoutTimeIndex() {
        ASSERT_EQ(sqlite3_exec(db_, "DROP INDEX history_time", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

inline Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << "\n" << text.substr(0, 400);
    return v;
}

}  // namespace page_fixture
