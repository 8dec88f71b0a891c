// The Windows storage control structures: read once here for every platform layer, and built
// here for the layers that stand in for Windows (linux, simulated). Little-endian throughout.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::core {

inline constexpr std::size_t length_info_size = 8;
inline constexpr std::size_t alignment_descriptor_size = 28;
inline constexpr std::size_t drive_geometry_size = 24;
inline constexpr std::size_t descriptor_header_size = 8;
inline constexpr std::size_t device_descriptor_fixed_size = 36;
inline constexpr std::uint32_t device_descriptor_max_size = 1048576;
inline constexpr std::size_t device_number_size = 12;
inline constexpr std::size_t property_query_size = 12;
inline constexpr std::size_t media_change_count_size = 4;
inline constexpr std::uint32_t device_number_unavailable = 0xFFFFFFFFU;

// Sector sizes from the access-alignment descriptor.
struct AlignmentSectors {
    std::uint32_t logical = 0;
    std::optional<std::uint32_t> physical;
};

// The fields of the device descriptor the identity uses.
struct DescriptorFields {
    std::optional<std::string> vendor_id;
    std::optional<std::string> product_id;
    std::optional<std::string> serial_number;
    std::uint32_t bus_code = 0;
};

// Input of the storage property query for one property id (standard query).
std::array<std::uint8_t, property_query_size> property_query_input(std::uint32_t property_id);

// Readers: `output` is the whole buffer handed to the call, `returned` the count it reported.
Result<std::uint64_t, SourceError> parse_length_info(std::span<const std::uint8_t> output,
                                                     std::uint32_t returned);
// Absent for every failure (short output, logical size 0): the caller falls back to geometry.
std::optional<AlignmentSectors> parse_alignment_descriptor(std::span<const std::uint8_t> output,
                                                           std::uint32_t returned);
Result<std::uint32_t, SourceError> parse_drive_geometry(std::span<const std::uint8_t> output,
                                                        std::uint32_t returned);
Result<std::uint32_t, SourceError> parse_descriptor_size(std::span<const std::uint8_t> header);
// `descriptor` is exactly the Size bytes of the header.
Result<DescriptorFields, SourceError>
parse_device_descriptor(std::span<const std::uint8_t> descriptor, std::uint32_t returned);
Result<std::uint32_t, SourceError> parse_device_number(std::span<const std::uint8_t> output,
                                                       std::uint32_t returned);
// Absent when the output is too short to hold the count.
std::optional<std::uint32_t> parse_media_change_count(std::span<const std::uint8_t> output,
                                                      std::uint32_t returned);

// Text at an offset of a descriptor of `size` bytes: up to the first 0 byte, lossy UTF-8,
// trimmed; absent for offset 0, an offset at or past the size, or an empty text.
std::optional<std::string> descriptor_string(std::span<const std::uint8_t> bytes, std::size_t size,
                                             std::uint32_t offset);

// Writers for the layers that produce Windows-shaped output.
std::array<std::uint8_t, length_info_size> encode_length_info(std::int64_t length);
std::array<std::uint8_t, alignment_descriptor_size>
encode_alignment_descriptor(std::uint32_t logical, std::uint32_t physical);
std::array<std::uint8_t, drive_geometry_size>
encode_drive_geometry(std::uint64_t capacity, std::uint32_t bytes_per_sector, bool removable);
// The texts are stored as given, each followed by a 0 byte; an absent text has offset 0.
std::vector<std::uint8_t> encode_device_descriptor(std::optional<std::string_view> vendor,
                                                   std::optional<std::string_view> product,
                                                   std::optional<std::string_view> serial,
                                                   std::uint32_t bus_code, bool removable);
std::array<std::uint8_t, device_number_size> encode_device_number(std::uint32_t number,
                                                                  std::uint32_t partition);
std::array<std::uint8_t, media_change_count_size> encode_media_change_count(std::uint32_t count);
// The property id of a standard property query input, absent when the input is not one.
std::optional<std::uint32_t> parse_property_query(std::span<const std::uint8_t> input);
// Copies as much of `data` as fits; the count is what the call reports as returned.
std::uint32_t copy_ioctl_output(std::span<const std::uint8_t> data, std::span<std::uint8_t> output);

} // namespace kestrel::core
