#include "kestrel/core/image_files.hpp"

#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace kestrel::core {

namespace {

std::string os_text(OsErrorCode code) {
    return IoError::from_os(code).text();
}

// "\\server\share\..." and its extended form "\\?\UNC\server\share\...".
bool is_network_path(std::string_view text) {
    if (text.rfind("\\\\?\\UNC\\", 0) == 0) {
        return true;
    }
    return text.size() > 2 && text[0] == '\\' && text[1] == '\\' && text[2] != '?' &&
           text[2] != '.';
}

// "\\?\E:\img" names the same place as "E:\img", which the volume queries understand everywhere.
std::string without_extended_prefix(std::string text) {
    if (text.rfind("\\\\?\\", 0) == 0 && text.size() >= 6 && text[5] == ':') {
        text.erase(0, 4);
    }
    return text;
}

} // namespace

std::string filesystem_error_text(const std::error_code& ec) {
#ifdef _WIN32
    if (ec.category() != std::system_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
#endif
    return os_text(static_cast<OsErrorCode>(ec.value()));
}

Result<void, std::string> check_destination_disk(OsInterface& os, std::uint32_t source_drive,
                                                 const std::filesystem::path& path,
                                                 const DestinationTexts& texts) {
    std::filesystem::path absolute = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        const std::filesystem::path current = std::filesystem::current_path(ec);
        if (ec) {
            return err(filesystem_error_text(ec));
        }
        absolute = current / path;
    }
    if (is_network_path(platform::path_text(absolute))) {
        return Ok{};
    }
    auto resolved = platform::resolve_location(absolute);
    if (!resolved) {
        return err(texts.unresolved + resolved.error().text());
    }
    const std::string text = without_extended_prefix(platform::path_text(*resolved));
    if (is_network_path(text)) {
        return Ok{};
    }
    auto disk = os.physical_drive_number_of_path(to_utf16(text));
    if (!disk) {
        return err(texts.unresolved + os_text(disk.error()));
    }
    if (*disk == source_drive) {
        return err(texts.same_disk);
    }
    return Ok{};
}

Result<void, std::string> check_image_output_files(const std::filesystem::path& output,
                                                   const DestinationTexts& texts) {
    const auto kind_of =
        [](const std::filesystem::path& p) -> Result<platform::PathKind, std::string> {
        auto kind = platform::path_kind(p);
        if (!kind) {
            return err(kind.error().text());
        }
        return *kind;
    };
    KESTREL_TRY(const platform::PathKind output_kind, kind_of(output));
    if (output_kind == platform::PathKind::Directory) {
        return err(texts.output_is_folder + platform::path_text(output));
    }
    if (output_kind == platform::PathKind::Other) {
        return err(texts.output_not_file + platform::path_text(output));
    }
    if (const auto checkpoint = image_sibling_path(output, ".partial.json")) {
        KESTREL_TRY(const platform::PathKind checkpoint_kind, kind_of(*checkpoint));
        if (checkpoint_kind != platform::PathKind::Absent &&
            checkpoint_kind != platform::PathKind::RegularFile) {
            return err(texts.checkpoint_not_file + platform::path_text(*checkpoint));
        }
    }
    return Ok{};
}

Result<VolumeSpace, std::string> volume_free_space(OsInterface& os,
                                                   const std::filesystem::path& folder) {
    std::array<char16_t, 261> root{};
    if (auto found = os.get_volume_path_name(to_utf16(platform::path_text(folder)), root); !found) {
        return err(os_text(found.error()));
    }
    const auto end = std::find(root.begin(), root.end(), u'\0');
    auto space = os.get_disk_free_space(
        std::u16string_view(root.data(), static_cast<std::size_t>(end - root.begin())));
    if (!space) {
        return err(os_text(space.error()));
    }
    const std::uint64_t cluster = space->sectors_per_cluster * space->bytes_per_sector;
    return VolumeSpace{cluster * space->free_clusters, cluster * space->total_clusters, cluster};
}

std::optional<std::filesystem::path> image_sibling_path(const std::filesystem::path& image,
                                                        std::string_view suffix) {
    const std::filesystem::path name = image.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    std::filesystem::path file = name;
    file += platform::path_from_text(suffix);
    return image.parent_path() / file;
}

Result<std::filesystem::path, std::string>
checkpoint_path_for(const std::filesystem::path& output) {
    if (auto path = image_sibling_path(output, ".partial.json")) {
        return *std::move(path);
    }
    return err(std::string("image output filename is missing"));
}

Result<std::optional<ImageCheckpoint>, std::string>
load_image_checkpoint(const std::filesystem::path& checkpoint_path, std::uint64_t existing) {
    auto bytes = platform::read_whole_file(checkpoint_path, ~std::uint64_t{0});
    if (!bytes) {
        if (bytes.error().kind != IoErrorKind::NotFound) {
            return err(bytes.error().text());
        }
        if (existing == 0) {
            return std::optional<ImageCheckpoint>{};
        }
        return err("partial image exists but its checkpoint is missing: " +
                   platform::path_text(checkpoint_path));
    }
    auto parsed = parse_image_checkpoint(*bytes);
    if (!parsed) {
        return err("invalid image checkpoint: " + parsed.error());
    }
    return std::optional<ImageCheckpoint>(std::move(parsed).value());
}

std::string checkpoint_file_text(const ImageCheckpoint& checkpoint) {
    return pretty_json(serialize_image_checkpoint(checkpoint));
}

Result<void, RecoveryError> write_checkpoint_file(const std::filesystem::path& checkpoint_path,
                                                  const ImageCheckpoint& checkpoint) {
    // The writer replaces invalid UTF-8 instead of failing, so there is no writer error to map.
    const std::string text = checkpoint_file_text(checkpoint);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto stored = platform::store_file_atomically(checkpoint_path, bytes); !stored) {
        return err(RecoveryError::io(std::move(stored).error()));
    }
    return Ok{};
}

CheckpointSink checkpoint_file_sink(std::filesystem::path checkpoint_path) {
    return [checkpoint_path = std::move(checkpoint_path),
            first = true](const ImageCheckpoint& checkpoint) mutable {
        if (first) {
            first = false;
            // What a killed run left is only clutter: the stores that follow do not need it gone.
            (void)platform::remove_store_temporaries(checkpoint_path);
        }
        return write_checkpoint_file(checkpoint_path, checkpoint);
    };
}

Result<void, std::string> remove_checkpoint_file(const std::filesystem::path& checkpoint_path) {
    std::error_code ec;
    std::filesystem::remove(checkpoint_path, ec);
    if (ec) {
        return err(filesystem_error_text(ec));
    }
    return Ok{};
}

Result<std::uint64_t, std::string> existing_image_length(const std::filesystem::path& path) {
    auto length = platform::path_length(path);
    if (!length) {
        if (length.error().kind == IoErrorKind::NotFound) {
            return std::uint64_t{0};
        }
        return err(length.error().text());
    }
    return *length;
}

} // namespace kestrel::core
