// Publication buffers of a device's blob: the round snapshot of every family.
//
// Each round fills one buffer, publishes it and hands a lease on it to the round's
// deferred work, which saves exactly those bytes whenever the host runs it. A
// buffer is filled again only in a later round and only when no lease on it is
// left, so the bytes handed to SendSP stay valid and unchanged at least until the
// device's next round ends (a host may keep the pointer), and a host that runs
// the work late or on another thread never stores a later round's bytes or a torn
// mix. In steady state (work done before the next round) one buffer serves every
// round.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace zemp {

struct BlobBuffer {
    std::vector<unsigned char> bytes;
    std::atomic<unsigned> leases{0};
};

// A share of one filled buffer; copies share it too. The buffer is free for the
// next round once every lease is gone.
class BlobLease {
public:
    BlobLease() = default;
    explicit BlobLease(std::shared_ptr<BlobBuffer> buffer) : buffer_(std::move(buffer)) {
        if (buffer_) buffer_->leases.fetch_add(1, std::memory_order_relaxed);
    }
    BlobLease(const BlobLease& other) : BlobLease(other.buffer_) {}
    BlobLease(BlobLease&& other) noexcept : buffer_(std::move(other.buffer_)) {}
    BlobLease& operator=(BlobLease other) noexcept {
        std::swap(buffer_, other.buffer_);
        return *this;
    }
    ~BlobLease() {
        if (buffer_) buffer_->leases.fetch_sub(1, std::memory_order_release);
    }

    const unsigned char* data() const { return buffer_ ? buffer_->bytes.data() : nullptr; }
    unsigned int size() const { return buffer_ ? static_cast<unsigned int>(buffer_->bytes.size()) : 0u; }

private:
    std::shared_ptr<BlobBuffer> buffer_;
};

class BlobPool {
public:
    // A buffer of `length` bytes that no pending work holds, made the current one.
    // Reuses a free buffer (without allocating when its capacity suffices); makes a
    // new one only when every buffer is still leased.
    unsigned char* fill(std::size_t length) {
        std::shared_ptr<BlobBuffer> chosen;
        for (const auto& b : buffers_) {
            if (b->leases.load(std::memory_order_acquire) != 0) continue;
            if (!chosen || (b->bytes.capacity() >= length && chosen->bytes.capacity() < length)) chosen = b;
        }
        if (!chosen) {
            chosen = std::make_shared<BlobBuffer>();
            buffers_.push_back(chosen);
        }
        chosen->bytes.resize(length);
        current_ = std::move(chosen);
        return current_->bytes.data();
    }

    // A lease on the current buffer for the round's deferred work.
    BlobLease lease() const { return BlobLease(current_); }

    const unsigned char* data() const { return current_ ? current_->bytes.data() : nullptr; }
    std::size_t size() const { return current_ ? current_->bytes.size() : 0; }
    // How many buffers exist (one in steady state).
    std::size_t buffers() const { return buffers_.size(); }

private:
    std::vector<std::shared_ptr<BlobBuffer>> buffers_;
    std::shared_ptr<BlobBuffer> current_;
};

// Fills the pool's next free buffer with the header record followed by the unit
// records (AC channels, rectifier modules; none for a DC unit), byte for byte with
// no gap, and returns the blob's length.
template <typename Header, typename Unit>
int fill_blob(BlobPool& pool, const Header& header, const std::vector<Unit>& units) {
    const std::size_t length = sizeof(Header) + sizeof(Unit) * units.size();
    unsigned char* out = pool.fill(length);
    std::memcpy(out, &header, sizeof(Header));
    if (!units.empty()) std::memcpy(out + sizeof(Header), units.data(), sizeof(Unit) * units.size());
    return static_cast<int>(length);
}

template <typename Header>
int fill_blob(BlobPool& pool, const Header& header) {
    std::memcpy(pool.fill(sizeof(Header)), &header, sizeof(Header));
    return static_cast<int>(sizeof(Header));
}

// Takes a stored blob into the header and the unit records: exactly the header
// followed by `count` unit records (the count its header announces), or nothing
// of either is changed and the answer is false.
template <typename Header, typename Unit>
bool take_blob(Header& header, std::vector<Unit>& units, const unsigned char* data, int len, std::size_t count) {
    if (data == nullptr || len < 0) return false;
    if (static_cast<std::size_t>(len) != sizeof(Header) + count * sizeof(Unit)) return false;
    units.resize(count);
    std::memcpy(&header, data, sizeof(Header));
    if (count != 0) std::memcpy(units.data(), data + sizeof(Header), count * sizeof(Unit));
    return true;
}

}  // namespace zemp
