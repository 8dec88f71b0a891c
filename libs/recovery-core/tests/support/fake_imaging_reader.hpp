// An in-memory source for the imaging engine with scripted faults.
#pragma once

#include "kestrel/core/imaging.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kestrel::test {

// A fault whose failure count equals this is never decremented, so it fails every read that covers
// it.
inline constexpr std::uint32_t kAlways = std::numeric_limits<std::uint32_t>::max();

inline core::DeviceIdentity usb_identity(std::uint64_t capacity, std::uint32_t sector = 512,
                                         std::string serial = "SN-0001") {
    core::DeviceIdentity id;
    id.physical_drive_number = 3;
    id.bus_type = core::BusType::Tag::Usb;
    id.vendor_id = "Kestrel";
    id.product_id = "Stick";
    id.serial_number = serial;
    id.capacity_bytes = capacity;
    id.logical_sector_size = sector;
    id.physical_sector_size = sector;
    // stable_id derives from serial, so readers made with different serials present as different
    // devices.
    id.stable_id = "usb:kestrel:stick:" + serial;
    id.identity_stability = core::IdentityStability::DeviceSerial;
    id.system_disk_status = core::SystemDiskStatus::ConfirmedNonSystem;
    return id;
}

// Deterministic, non-repeating content so that misplaced bytes show.
inline std::vector<std::uint8_t> pattern_bytes(std::uint64_t size, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    // The seed is mixed first, so nearby seeds start different streams. Each byte is then the top
    // 8 bits of a linear congruential step, because the low bits of such a step cycle quickly.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// Serves reads from a byte vector. Its public fields are both the fault script a test sets and the
// record the test inspects afterwards.
class FakeImagingReader : public core::ImagingReader {
  public:
    struct Fault {
        std::uint64_t sector_offset;
        std::uint32_t failures; // attempts that fail; kAlways for every attempt
        core::SourceError error;
    };

    FakeImagingReader(core::DeviceIdentity identity, std::vector<std::uint8_t> data)
        : identity_(std::move(identity)), data_(std::move(data)) {}

    const core::DeviceIdentity& identity() const override { return identity_; }

    Result<void, core::SourceError> read(std::uint64_t offset,
                                         std::span<std::uint8_t> buffer) override {
        // The counter and the log advance before any check, so failed attempts count. With
        // disconnect_after = 2, reads 1 and 2 pass and every later read fails.
        ++reads;
        log.emplace_back(offset, buffer.size());
        if (disconnect_after && reads > *disconnect_after) {
            return err(core::SourceError::disconnected());
        }
        if (swapped_after && reads > *swapped_after) {
            return err(core::SourceError::identity_mismatch("serial_number"));
        }
        // Checks offset first so that the subtraction cannot wrap, and offset + size is never
        // computed here.
        if (offset > data_.size() || data_.size() - offset < buffer.size()) {
            return err(
                core::SourceError::range_exceeds_source(offset, buffer.size(), data_.size()));
        }
        std::optional<core::SourceError> failure;
        for (Fault& f : faults) {
            // A fault is keyed by a byte offset. A read covers it when that offset lies in
            // [offset, offset + size): a 4096-byte read at 0 misses a fault at 4096, and a read at
            // 4096 hits it.
            const bool covered =
                f.sector_offset >= offset && f.sector_offset < offset + buffer.size();
            // Every covering fault with attempts left loses one, even though only the first one's
            // error is returned.
            if (covered && f.failures > 0) {
                if (f.failures != kAlways) {
                    --f.failures;
                }
                if (!failure) {
                    failure = f.error;
                }
            }
        }
        if (failure) {
            return err(*failure);
        }
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
        return Ok{};
    }

    void read_ahead(std::uint64_t offset, std::uint64_t length) override {
        // Only recorded; a hint has no effect on data or faults.
        read_aheads.emplace_back(reads, offset, length);
    }

    std::vector<Fault> faults;
    std::optional<std::uint64_t> disconnect_after;
    std::optional<std::uint64_t> swapped_after;
    std::uint64_t reads = 0;
    // The (offset, length) of every read call, failed ones included.
    std::vector<std::pair<std::uint64_t, std::size_t>> log;
    // (reads made before the hint, offset, length)
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> read_aheads;

  private:
    core::DeviceIdentity identity_;
    std::vector<std::uint8_t> data_;
};

} // namespace kestrel::test
