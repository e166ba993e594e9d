// Walking a decoder's share of a response's INFO bytes: a reader bounded by the
// length the decoder was given, whose failure is sticky.
//
// Every read checks first that its bytes lie within the length. The first read
// that does not fit fails the walk: it and every read after it do nothing (a count
// reads as 0, a field keeps what it held), so the fields decoded before the
// failure keep their new values and those after it their old ones. end() then logs
// the decoder's overflow line once, with the data id, the position at which the
// failing field would have ended and the given length, and returns -1; a walk
// that did not fail returns its position. A decoder stops a loop once the walk
// has failed (`if (!r) break;`) where it would otherwise log or decide on a count
// that was never read.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/packed.h"
#include "framework/qor_device.h"

namespace zemp {

class BoundedReader {
public:
    // `overflowText`: the decoder's overflow line, "{}" for the data id, the
    // position reached and the given length.
    BoundedReader(const unsigned char* data, int len, const char* overflowText)
        : data_(data), len_(len < 0 ? 0 : len), given_(len), text_(overflowText) {}

    // True while no read has failed.
    explicit operator bool() const { return !failed_; }
    // A walk whose end() gives its result without the overflow line: for bytes
    // walked only to learn where they end.
    void quiet() { quiet_ = true; }
    int pos() const { return capped(pos_); }
    // The bytes left from the position to the end of the data.
    int left() const { return failed_ || pos_ >= len_ ? 0 : capped(len_ - pos_); }

    // The overflow line for the reads that follow and for end(), for a decoder
    // whose parts fail with lines of their own.
    void overflow_text(const char* text) {
        if (!failed_) text_ = text;
    }

    // Fails the walk unless the next n bytes lie within the data; reads nothing.
    // For a group that is taken whole or not at all.
    void need(long long n) { fits(n); }
    // The next reads are one counted group of n bytes, taken one by one: a read
    // inside the group that does not fit reports the group's end.
    void group(long long n) {
        if (!failed_) groupEnd_ = pos_ + n;
    }

    // A count or a state byte; 0 once the walk has failed.
    std::uint8_t u8() {
        if (!fits(1)) return 0;
        return data_[pos_++];
    }
    // A byte into a record's byte field (a byte sits well at any address).
    void u8(std::uint8_t& to) {
        if (fits(1)) to = data_[pos_++];
    }
    // n bytes into `to`, all or none.
    void bytes(unsigned char* to, long long n) {
        if (!fits(n)) return;
        if (n > 0) std::memcpy(to, data_ + pos_, static_cast<std::size_t>(n));
        pos_ += n;
    }
    // n bytes passed over that must lie within the data.
    void skip(long long n) {
        if (fits(n)) pos_ += n;
    }
    // Moves on by n without looking: a later read, or end(), fails when that
    // leaves the position past the end.
    void step(long long n) {
        if (!failed_) pos_ += n;
    }

    // A value in encoding Enc, over `scale`, into a record's float.
    template <typename Enc>
    void value(packed_ref<float> to, float scale) {
        if (!fits(Enc::kWidth)) return;
        Enc::put(to.bytes(), data_ + pos_, scale);
        pos_ += Enc::kWidth;
    }
    // The same, with `none` stored where the plant marks the value as absent.
    template <typename Enc>
    void value(packed_ref<float> to, float scale, float none) {
        if (!fits(Enc::kWidth)) return;
        if (Enc::marked(data_ + pos_)) {
            to.set(none);
        } else {
            Enc::put(to.bytes(), data_ + pos_, scale);
        }
        pos_ += Enc::kWidth;
    }

    // The end of the walk: its position, or -1 after one overflow line when a read
    // failed or the position lies past the end.
    int end(const QORVDevice& device) const {
        if (!failed_ && pos_ <= len_) return capped(pos_);
        if (quiet_) return -1;
        const int reached = failed_ ? capped(reached_) : capped(pos_);
        device.InfoLog(text_, device.dataId_, reached, given_);
        return -1;
    }

private:
    static int capped(long long v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

    bool fits(long long n) {
        if (failed_) return false;
        if (n >= 0 && pos_ + n <= len_) return true;
        failed_ = true;
        reached_ = pos_ + n;
        if (pos_ < groupEnd_ && groupEnd_ > reached_) reached_ = groupEnd_;
        return false;
    }

    const unsigned char* data_;
    long long len_;
    int given_;
    const char* text_;
    long long pos_ = 0;
    long long groupEnd_ = 0;
    bool failed_ = false;
    bool quiet_ = false;
    long long reached_ = 0;
};

}  // namespace zemp
