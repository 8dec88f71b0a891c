/*
 * Builds and parses the little-endian byte layouts of storage IOCTL buffers: property query input,
 * length information, alignment descriptor, drive geometry, device descriptor, device number and
 * media change count. Each parse_ function first checks both the byte count the call reported and
 * the span size against the structure's fixed size, then reads fields at fixed offsets with
 * le32/le64. A failure comes back as a SourceError, or as an empty optional where the value is
 * optional. The encode_ functions write fields at the same offsets the parse_ functions read, and
 * copy_ioctl_output copies such a buffer into a caller's output and reports the count a parse then
 * takes as returned.
 */
#include "kestrel/core/storage_structures.hpp"

#include "device/device_text.hpp"
#include "kestrel/core/bytes.hpp"
#include "kestrel/core/text.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace kestrel::core {

namespace {

// Error for a call that reported fewer bytes than the fixed structure needs; request names the
// structure in the message.
SourceError short_ioctl(std::string_view request) {
    return SourceError::io("short IOCTL output: " + std::string(request),
                           IoErrorKind::UnexpectedEof);
}

// Descriptor field offsets.
constexpr std::size_t kVendorOffset = 12;
// Each of the vendor, product and serial slots holds a 32-bit offset from the start of the
// descriptor to a 0-terminated string, and an offset of 0 means the string is absent (see
// descriptor_string).
constexpr std::size_t kProductOffset = 16;
constexpr std::size_t kSerialOffset = 24;
// Unlike the three slots above, the bus code is a plain 32-bit value, not an offset.
constexpr std::size_t kBusTypeOffset = 28;

} // namespace

// Zero-filled buffer with the property id at offset 0 and query type 0 at offset 4;
// parse_property_query accepts only that query type.
std::array<std::uint8_t, property_query_size> property_query_input(std::uint32_t property_id) {
    std::array<std::uint8_t, property_query_size> input{};
    store_le<std::uint32_t>(input, 0, property_id);
    store_le<std::uint32_t>(input, 4, 0); // standard query
    return input;
}

// Reads a signed 64-bit length at offset 0. A reported count or buffer shorter than
// length_info_size is an UnexpectedEof error. A negative value, for example one with the top bit
// set, is refused with the zero_capacity error, while a length of 0 is returned as 0.
Result<std::uint64_t, SourceError> parse_length_info(std::span<const std::uint8_t> output,
                                                     std::uint32_t returned) {
    if (returned < length_info_size || output.size() < length_info_size) {
        return err(short_ioctl("GET_LENGTH_INFORMATION"));
    }
    const auto length = static_cast<std::int64_t>(le64(output, 0));
    if (length < 0) {
        return err(SourceError::zero_capacity());
    }
    return static_cast<std::uint64_t>(length);
}

// Alignment data is optional: a short buffer or a zero logical sector size gives nullopt rather
// than an error. The physical size is set only when nonzero, so a 0 there leaves the default of
// AlignmentSectors in place.
std::optional<AlignmentSectors> parse_alignment_descriptor(std::span<const std::uint8_t> output,
                                                           std::uint32_t returned) {
    if (returned < alignment_descriptor_size || output.size() < alignment_descriptor_size) {
        return std::nullopt;
    }
    AlignmentSectors sectors;
    sectors.logical = le32(output, 16);
    if (sectors.logical == 0) {
        return std::nullopt;
    }
    if (const std::uint32_t physical = le32(output, 20); physical != 0) {
        sectors.physical = physical;
    }
    return sectors;
}

// Only the bytes-per-sector field at offset 20 is read; the cylinder, media type and track fields
// written by encode_drive_geometry are ignored.
Result<std::uint32_t, SourceError> parse_drive_geometry(std::span<const std::uint8_t> output,
                                                        std::uint32_t returned) {
    if (returned < drive_geometry_size || output.size() < drive_geometry_size) {
        return err(short_ioctl("DISK_GEOMETRY"));
    }
    const std::uint32_t bytes_per_sector = le32(output, 20);
    if (bytes_per_sector == 0) {
        return err(SourceError::zero_sector_size());
    }
    return bytes_per_sector;
}

Result<std::uint32_t, SourceError> parse_descriptor_size(std::span<const std::uint8_t> header) {
    // The count returned is not examined: a zero-filled header reads as size 0 and is refused.
    const std::uint32_t size = header.size() >= descriptor_header_size ? le32(header, 4) : 0;
    // The size read from offset 4 must lie between the fixed part and device_descriptor_max_size
    // inclusive; anything outside, including 0, is InvalidData.
    if (size < device_descriptor_fixed_size || size > device_descriptor_max_size) {
        return err(
            SourceError::io("invalid STORAGE_DEVICE_DESCRIPTOR size: " + std::to_string(size),
                            IoErrorKind::InvalidData));
    }
    return size;
}

// Each string comes from descriptor_string, which yields nullopt for a 0 or out-of-range offset or
// for text that is blank after trimming, so a missing vendor does not fail the whole parse.
Result<DescriptorFields, SourceError>
parse_device_descriptor(std::span<const std::uint8_t> descriptor, std::uint32_t returned) {
    if (returned < device_descriptor_fixed_size ||
        descriptor.size() < device_descriptor_fixed_size) {
        return err(SourceError::io("short storage descriptor", IoErrorKind::UnexpectedEof));
    }
    DescriptorFields fields;
    fields.vendor_id =
        descriptor_string(descriptor, descriptor.size(), le32(descriptor, kVendorOffset));
    fields.product_id =
        descriptor_string(descriptor, descriptor.size(), le32(descriptor, kProductOffset));
    fields.serial_number =
        descriptor_string(descriptor, descriptor.size(), le32(descriptor, kSerialOffset));
    fields.bus_code = le32(descriptor, kBusTypeOffset);
    return fields;
}

// Only the device number at offset 4 is read; the device type at 0 and the partition at 8 (see
// encode_device_number) are ignored. The device_number_unavailable marker is turned into an
// InvalidData error.
Result<std::uint32_t, SourceError> parse_device_number(std::span<const std::uint8_t> output,
                                                       std::uint32_t returned) {
    if (returned < device_number_size || output.size() < device_number_size) {
        return err(short_ioctl("STORAGE_DEVICE_NUMBER"));
    }
    const std::uint32_t number = le32(output, 4);
    if (number == device_number_unavailable) {
        return err(SourceError::io("storage device number is unavailable for this device path",
                                   IoErrorKind::InvalidData));
    }
    return number;
}

// Like the alignment parse, a short reply gives nullopt, and any 32-bit count, including 0, is
// returned as is.
std::optional<std::uint32_t> parse_media_change_count(std::span<const std::uint8_t> output,
                                                      std::uint32_t returned) {
    if (returned < media_change_count_size || output.size() < media_change_count_size) {
        return std::nullopt;
    }
    return le32(output, 0);
}

// The readable range ends at the smaller of size and bytes.size(). The string runs from offset up
// to the first 0 byte, or up to that end when there is none. Example: end 40, offset 30 and bytes
// "AB  " followed by a 0 give raw "AB  ", trimmed to "AB".
std::optional<std::string> descriptor_string(std::span<const std::uint8_t> bytes, std::size_t size,
                                             std::uint32_t offset) {
    const std::size_t end = std::min(size, bytes.size());
    if (offset == 0 || offset >= end) {
        return std::nullopt;
    }
    const auto tail = bytes.subspan(offset, end - offset);
    const auto zero = std::find(tail.begin(), tail.end(), std::uint8_t{0});
    const auto count = static_cast<std::size_t>(zero - tail.begin());
    std::string raw(count, '\0');
    if (count != 0) {
        std::memcpy(raw.data(), tail.data(), count);
    }
    // Invalid UTF-8 goes through utf8_lossy before trimming; text that is empty or only white
    // space after trimming counts as absent.
    const std::string text = utf8_lossy(raw);
    const std::string_view trimmed = detail::trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

// Stores the two's-complement bits of the signed length, so parse_length_info refuses a buffer
// encoded from a negative input.
std::array<std::uint8_t, length_info_size> encode_length_info(std::int64_t length) {
    std::array<std::uint8_t, length_info_size> out{};
    store_le<std::uint64_t>(out, 0, static_cast<std::uint64_t>(length));
    return out;
}

// The version and size fields both carry alignment_descriptor_size; bytes 8 to 15 stay zero.
std::array<std::uint8_t, alignment_descriptor_size>
encode_alignment_descriptor(std::uint32_t logical, std::uint32_t physical) {
    std::array<std::uint8_t, alignment_descriptor_size> out{};
    store_le<std::uint32_t>(out, 0,
                            static_cast<std::uint32_t>(alignment_descriptor_size)); // version
    store_le<std::uint32_t>(out, 4, static_cast<std::uint32_t>(alignment_descriptor_size)); // size
    store_le<std::uint32_t>(out, 16, logical);
    store_le<std::uint32_t>(out, 20, physical);
    return out;
}

// Synthesises a geometry with 255 tracks per cylinder and 63 sectors per track and derives the
// cylinder count by integer division. Example: capacity 1,000,000,000 with 512-byte sectors gives
// cylinder_bytes 255*63*512 = 8,225,280 and 121 cylinders, the remainder dropped.
std::array<std::uint8_t, drive_geometry_size>
encode_drive_geometry(std::uint64_t capacity, std::uint32_t bytes_per_sector, bool removable) {
    constexpr std::uint32_t kTracks = 255;
    constexpr std::uint32_t kSectorsPerTrack = 63;
    std::array<std::uint8_t, drive_geometry_size> out{};
    const std::uint64_t cylinder_bytes =
        std::uint64_t{kTracks} * kSectorsPerTrack * std::max<std::uint32_t>(bytes_per_sector, 1);
    store_le<std::uint64_t>(out, 0, capacity / cylinder_bytes);
    store_le<std::uint32_t>(out, 8, removable ? 11U : 12U); // RemovableMedia / FixedMedia
    store_le<std::uint32_t>(out, 12, kTracks);
    store_le<std::uint32_t>(out, 16, kSectorsPerTrack);
    store_le<std::uint32_t>(out, 20, bytes_per_sector);
    return out;
}

// Lays out the fixed part, then each present string with its 0 byte in vendor, product, serial
// order, and points the matching offset slot at it; an absent string leaves its slot 0. Example
// with fixed size F, vendor "ab", no product and serial "x": total is F+5, the vendor offset is F
// and the serial offset is F+3.
std::vector<std::uint8_t> encode_device_descriptor(std::optional<std::string_view> vendor,
                                                   std::optional<std::string_view> product,
                                                   std::optional<std::string_view> serial,
                                                   std::uint32_t bus_code, bool removable) {
    const std::array<std::pair<std::optional<std::string_view>, std::size_t>, 3> texts = {
        std::pair{vendor, kVendorOffset}, std::pair{product, kProductOffset},
        std::pair{serial, kSerialOffset}};
    std::size_t total = device_descriptor_fixed_size;
    for (const auto& [text, field] : texts) {
        total += text ? text->size() + 1 : 0;
    }
    // Sized once: the texts follow the fixed part, each with its 0 byte.
    std::vector<std::uint8_t> out(total, 0);
    std::size_t at = device_descriptor_fixed_size;
    for (const auto& [text, field] : texts) {
        if (!text) {
            continue;
        }
        store_le<std::uint32_t>(out, field, static_cast<std::uint32_t>(at));
        // An empty present string still gets a nonzero offset and a 0 byte, which
        // descriptor_string later reads as absent.
        if (!text->empty()) {
            std::memcpy(out.data() + at, text->data(), text->size());
        }
        at += text->size() + 1;
    }
    // Offset 4 receives the total that parse_descriptor_size reads back; byte 9 holds the
    // removable flag.
    store_le<std::uint32_t>(out, 0, static_cast<std::uint32_t>(device_descriptor_fixed_size));
    store_le<std::uint32_t>(out, 4, static_cast<std::uint32_t>(total));
    out[9] = removable ? 1 : 0;
    store_le<std::uint32_t>(out, kBusTypeOffset, bus_code);
    return out;
}

// The number at offset 4 is what parse_device_number reads, so passing device_number_unavailable
// makes that parse fail.
std::array<std::uint8_t, device_number_size> encode_device_number(std::uint32_t number,
                                                                  std::uint32_t partition) {
    std::array<std::uint8_t, device_number_size> out{};
    store_le<std::uint32_t>(out, 0, 7); // FILE_DEVICE_DISK
    store_le<std::uint32_t>(out, 4, number);
    store_le<std::uint32_t>(out, 8, partition);
    return out;
}

std::array<std::uint8_t, media_change_count_size> encode_media_change_count(std::uint32_t count) {
    std::array<std::uint8_t, media_change_count_size> out{};
    store_le<std::uint32_t>(out, 0, count);
    return out;
}

// Mirror of property_query_input: returns the property id only for a standard query (type 0 at
// offset 4) in a buffer of at least property_query_size bytes.
std::optional<std::uint32_t> parse_property_query(std::span<const std::uint8_t> input) {
    if (input.size() < property_query_size || le32(input, 4) != 0) {
        return std::nullopt;
    }
    return le32(input, 0);
}

// Copies as many bytes as both spans allow and returns that count. An output smaller than the
// structure therefore yields a count below its size, which sends the parse_ functions down their
// short-output path.
std::uint32_t copy_ioctl_output(std::span<const std::uint8_t> data,
                                std::span<std::uint8_t> output) {
    const std::size_t n = std::min(data.size(), output.size());
    std::copy_n(data.begin(), n, output.begin());
    return static_cast<std::uint32_t>(n);
}

} // namespace kestrel::core
