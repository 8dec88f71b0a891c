// Identity and geometry of a drive or an image file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::core {

// Equality compares the raw code only when both tags are Other: BusType::other(7) differs from
// BusType::other(9), while any two Usb values are equal.
class BusType {
  public:
    enum class Tag : std::uint8_t {
        Unknown,
        Usb,
        Sd,
        Mmc,
        Ieee1394,
        Sata,
        Nvme,
        FileBacked,
        Other,
    };

    constexpr BusType() = default;
    // Implicit, so a bare tag such as Tag::Usb can stand wherever a BusType is expected; its raw
    // code stays 0.
    constexpr BusType(Tag tag) : tag_(tag) {} // NOLINT(google-explicit-constructor)
    // other() is the only public way to set a raw code.
    static constexpr BusType other(std::uint32_t raw_code) { return BusType(Tag::Other, raw_code); }
    // The tag that a Windows storage descriptor bus code produces.
    static BusType from_windows_code(std::uint32_t code);

    constexpr Tag tag() const { return tag_; }
    constexpr std::uint32_t raw_code() const { return raw_; }
    // "other" never shows its raw code.
    std::string_view text() const;
    // usb, sd, mmc and ieee1394 only.
    constexpr bool raw_read_allowed() const {
        return tag_ == Tag::Usb || tag_ == Tag::Sd || tag_ == Tag::Mmc || tag_ == Tag::Ieee1394;
    }

    constexpr bool operator==(const BusType& o) const {
        return tag_ == o.tag_ && (tag_ != Tag::Other || raw_ == o.raw_);
    }

  private:
    // Private, so a raw code can be attached only through other(), never to a named tag.
    constexpr BusType(Tag tag, std::uint32_t raw) : tag_(tag), raw_(raw) {}
    // A default-constructed BusType is Unknown with raw code 0.
    Tag tag_ = Tag::Unknown;
    std::uint32_t raw_ = 0;
};

enum class IdentityStability : std::uint8_t { DeviceSerial, SessionOnly };
enum class SystemDiskStatus : std::uint8_t { ConfirmedSystem, ConfirmedNonSystem, Unknown };

std::string_view identity_stability_text(IdentityStability s);
std::string_view system_disk_status_text(SystemDiskStatus s);

// The defaulted equality compares every field, so a match on stable_id alone does not make two
// identities equal; bus_type is compared through BusType's own rule.
struct DeviceIdentity {
    std::uint32_t physical_drive_number = 0;
    BusType bus_type;
    std::optional<std::string> vendor_id;
    std::optional<std::string> product_id;
    std::optional<std::string> serial_number;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_size = 0;
    std::optional<std::uint32_t> physical_sector_size;
    std::string stable_id;
    // Defaults to the weaker stability until a device serial establishes otherwise.
    IdentityStability identity_stability = IdentityStability::SessionOnly;
    SystemDiskStatus system_disk_status = SystemDiskStatus::Unknown;

    bool operator==(const DeviceIdentity&) const = default;
};

DeviceIdentity clone_device_identity(const DeviceIdentity& identity);

// The identity of an image file: file-backed, "file:{path}:{length}".
DeviceIdentity file_backed_identity(std::string_view path_text, std::uint64_t length,
                                    std::uint32_t logical_sector_size);

} // namespace kestrel::core
