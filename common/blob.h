// Publication buffers of a device's blob.
//
// Each round fills one buffer, publishes it and hands a lease on it to the round's
// deferred work, which saves exactly those bytes whenever the host runs it. A
// buffer is filled again only when no lease on it is left, so a host that runs the
// work late or on another thread never stores a later round's bytes or a torn mix.
// In steady state (work done before the next round) one buffer serves every round.
#pragma once

#include <array>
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
// records (AC channels, rectifier modules), byte for byte with no gap, and returns
// the blob's length.
template <typename Header, typename Unit>
int fill_blob(BlobPool& pool, const Header& header, const std::vector<Unit>& units) {
    const std::size_t length = sizeof(Header) + sizeof(Unit) * units.size();
    unsigned char* out = pool.fill(length);
    std::memcpy(out, &header, sizeof(Header));
    if (!units.empty()) std::memcpy(out + sizeof(Header), units.data(), sizeof(Unit) * units.size());
    return static_cast<int>(length);
}

// A fixed-size blob carried inside the work item itself (no buffer to share).
template <std::size_t N>
struct InlineBlob {
    std::array<unsigned char, N> bytes{};
    const unsigned char* data() const { return bytes.data(); }
    unsigned int size() const { return static_cast<unsigned int>(N); }
};

}  // namespace zemp
