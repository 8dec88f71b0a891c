/*
 * Replaces files atomically by writing a randomly named temporary beside the target, syncing it
 * and renaming it over the target, and removes temporaries left by runs that stopped before the
 * rename. StagedReplacement carries one temporary from stage to commit, and its destructor removes
 * any temporary not committed; the Directory overloads do the same relative to an open folder.
 * Temporary names follow one pattern that is_temporary_of recognises, so creation and cleanup must
 * agree on it. Also reads whole files under a size cap and works out where a path would land,
 * following links that point at nothing.
 */
#include "kestrel/core/platform/file.hpp"

#include <cstdio>
#include <random>
#include <system_error>

namespace kestrel::core::platform {

namespace {

// System and generic category values are read as OS codes and take their kind and message from the
// OS tables; any other category becomes Other with its own message.
IoError from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return IoError::from_os(static_cast<OsErrorCode>(ec.value()));
    }
    return IoError::custom(IoErrorKind::Other, ec.message());
}

// Enough hops for any real chain; a loop of links ends here.
constexpr int kMaxLinkHops = 40;

// store_file_atomically's temporary for a name N: N + "." + 8 lower-case hex digits + ".tmp".
constexpr char kTemporaryFormat[] = ".%08x.tmp";
// Must equal the width in kTemporaryFormat, or is_temporary_of stops matching the names that stage
// creates.
constexpr std::size_t kTemporaryDigits = 8;

// Example: target "state.json" matches "state.json.0a1b2c3d.tmp": length 10 + 13, the target as
// prefix, then '.', eight lower-case hex digits and ".tmp". Upper-case digits or any other length
// are rejected, so an unrelated file sharing the prefix is left alone.
bool is_temporary_of(const std::filesystem::path::string_type& name,
                     const std::filesystem::path::string_type& target) {
    using Char = std::filesystem::path::value_type;
    const std::size_t tail = 1 + kTemporaryDigits + 4;
    if (name.size() != target.size() + tail || name.compare(0, target.size(), target) != 0) {
        return false;
    }
    const auto at = [&](std::size_t i) { return name[target.size() + i]; };
    for (std::size_t i = 1; i <= kTemporaryDigits; ++i) {
        const Char c = at(i);
        if (!((c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f')))) {
            return false;
        }
    }
    return at(0) == Char('.') && at(9) == Char('.') && at(10) == Char('t') && at(11) == Char('m') &&
           at(12) == Char('p');
}

} // namespace

// A random starting counter makes two Directory objects over one folder unlikely to try the same
// names first.
Directory::Directory(File handle, std::filesystem::path path)
    : handle_(std::move(handle)), path_(std::move(path)),
      next_temporary_(static_cast<std::uint32_t>(std::random_device{}())) {}

// Each call uses the counter and advances it, wrapping after 2^32 names; digits holds eight hex
// digits and the terminator.
std::filesystem::path Directory::next_temporary_name() {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(next_temporary_++));
    std::string name(temporary_prefix);
    name += digits;
    name += temporary_suffix;
    return path_from_text(name);
}

// The moved-from object is marked published with no name, so its destructor leaves alone the file
// this one now owns.
NewFile::NewFile(NewFile&& other) noexcept
    : folder_(other.folder_), file_(std::move(other.file_)),
      temporary_name_(std::move(other.temporary_name_)), appended_(other.appended_),
      published_(other.published_) {
    other.temporary_name_.clear();
    other.published_ = true;
}

// A file never published is discarded when its owner goes away, early returns after a failed
// append included.
NewFile::~NewFile() {
    if (!published_) {
        discard();
    }
}

// The count grows only after the whole span is written; a failed append leaves it unchanged.
Result<void, IoError> NewFile::append(std::span<const std::uint8_t> data) {
    KESTREL_TRY_VOID(file_.append_all(data));
    appended_ += data.size();
    return Ok{};
}

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes) {
    KESTREL_TRY(File file, File::open_read(path));
    return read_whole_file(file, max_bytes);
}

// The length is checked before allocating, so an oversized file fails with InvalidData without a
// large allocation. Reading starts at offset 0 whatever the file position, and the string is cut
// to the count read_at reports.
Result<std::string, IoError> read_whole_file(File& file, std::uint64_t max_bytes) {
    KESTREL_TRY(const std::uint64_t length, file.length());
    if (length > max_bytes) {
        return err(IoError::custom(IoErrorKind::InvalidData, "file is too large"));
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    KESTREL_TRY(
        const std::uint64_t got,
        file.read_at(0, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
    out.resize(static_cast<std::size_t>(got));
    return out;
}

// Gives the canonical place a file at path would have, even if it does not exist yet. Example:
// with /data/out present and new.bin absent, canonicalising /data/out/new.bin fails, the name is
// neither a link nor present, so /data/out is resolved and "new.bin" appended. Each recursion on a
// parent gets its own hop count.
Result<std::filesystem::path, IoError> resolve_location(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) {
        return err(from_error_code(ec));
    }
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        auto real = canonical_path(p);
        if (real) {
            return real;
        }
        if (!p.has_relative_path()) {
            return p; // a root that is not there has no links to follow either
        }
        const fs::file_status link = fs::symlink_status(p, ec);
        // A status failure other than not-found means the entry cannot be examined, so the
        // canonicalisation error is returned.
        if (ec && link.type() != fs::file_type::not_found) {
            return real;
        }
        if (fs::is_symlink(link)) {
            // A link to nothing: a file created through it would land at its target.
            const fs::path target = fs::read_symlink(p, ec);
            if (ec) {
                return err(from_error_code(ec));
            }
            // A relative link target is taken from the folder holding the link, as the system
            // resolves it.
            p = target.is_absolute() ? target : p.parent_path() / target;
            continue;
        }
        if (link.type() != fs::file_type::not_found) {
            return real; // there, but its place cannot be established
        }
        KESTREL_TRY(const fs::path folder, resolve_location(p.parent_path()));
        return folder / p.filename();
    }
    return err(IoError::custom(IoErrorKind::FilesystemLoop, "too many levels of symbolic links"));
}

namespace {

// Seeded once: a checkpoint is stored after every chunk, and opening the system's random
// source each time showed in its profile.
std::filesystem::path next_temporary_of(const std::filesystem::path& path) {
    // thread_local gives each thread its own generator without locking; minstd_rand values stay
    // below 2^31, so they always fit eight hex digits.
    thread_local std::minstd_rand random(std::random_device{}());
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, kTemporaryFormat, static_cast<unsigned>(random()));
    std::filesystem::path temp = path;
    temp += suffix;
    return temp;
}

} // namespace

// Each attempt draws a new random name; create_new refuses an existing name, so another temporary
// is never overwritten. If the write fails, the early return destroys staged, whose destructor
// removes the temporary.
Result<StagedReplacement, IoError> StagedReplacement::stage(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes) {
    // A name that is taken is only tried again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path temp = next_temporary_of(path);
        auto created = File::create_new(temp);
        if (!created) {
            if (created.error().kind == IoErrorKind::AlreadyExists) {
                continue;
            }
            return err(std::move(created).error());
        }
        StagedReplacement staged(std::move(created).value(), std::move(temp), path);
        KESTREL_TRY_VOID(staged.file_.write_all_at(0, bytes));
        staged.file_.start_writeback(0, bytes.size());
        return staged;
    }
    return err(IoError::custom(IoErrorKind::AlreadyExists, "no free temporary file name"));
}

// Names are relative to folder, whose address is kept: folder must outlive the returned object and
// any commit or discard on it.
Result<StagedReplacement, IoError> StagedReplacement::stage(Directory& folder,
                                                            const std::filesystem::path& name,
                                                            std::span<const std::uint8_t> bytes) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path temp = next_temporary_of(name);
        auto created = folder.create_new(temp);
        if (!created) {
            if (created.error().kind == IoErrorKind::AlreadyExists) {
                continue;
            }
            return err(std::move(created).error());
        }
        StagedReplacement staged(std::move(created).value(), std::move(temp), name, &folder);
        KESTREL_TRY_VOID(staged.file_.write_all_at(0, bytes));
        staged.file_.start_writeback(0, bytes.size());
        return staged;
    }
    return err(IoError::custom(IoErrorKind::AlreadyExists, "no free temporary file name"));
}

StagedReplacement::StagedReplacement(StagedReplacement&& other) noexcept
    : file_(std::move(other.file_)), temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)), folder_(other.folder_) {
    other.temporary_.clear();
}

StagedReplacement::~StagedReplacement() {
    discard();
}

// Does nothing once committed or discarded, so running again from the destructor is harmless.
// Removal errors are ignored.
void StagedReplacement::discard() {
    if (temporary_.empty()) {
        return;
    }
    file_.close();
    if (folder_ != nullptr) {
        (void)folder_->remove_name(temporary_);
    } else {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
    }
    temporary_.clear();
}

// sync comes before close and close before the rename, so the content is flushed before the target
// name moves to it. On failure the temporary is removed; on success its name is cleared so the
// destructor leaves the target alone, and a second commit returns InvalidInput.
Result<void, IoError> StagedReplacement::commit() {
    if (temporary_.empty()) {
        return err(IoError::custom(IoErrorKind::InvalidInput, "nothing staged to commit"));
    }
    auto stored = [&]() -> Result<void, IoError> {
        KESTREL_TRY_VOID(file_.sync());
        file_.close(); // Windows renames only closed files
        return folder_ != nullptr ? folder_->replace(temporary_, target_)
                                  : replace_file(temporary_, target_);
    }();
    if (stored) {
        temporary_.clear();
    } else {
        discard();
    }
    return stored;
}

// staged is destroyed on return; after a successful commit it has nothing left to remove.
Result<void, IoError> store_file_atomically(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) {
    KESTREL_TRY(StagedReplacement staged, StagedReplacement::stage(path, bytes));
    return staged.commit();
}

// A bare file name is looked for in the current folder; only leftovers of this one target are
// touched.
Result<void, IoError> remove_store_temporaries(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path::string_type target = path.filename().native();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& found = it->path();
        std::error_code kind_ec;
        // symlink_status does not follow links, so only regular files are removed; a matching link
        // or folder stays, and a status failure skips the entry.
        if (is_temporary_of(found.filename().native(), target) &&
            fs::symlink_status(found, kind_ec).type() == fs::file_type::regular) {
            fs::remove(found, kind_ec);
            // A temporary that vanished between listing and removal is no error; any other removal
            // failure stops the sweep.
            if (kind_ec && kind_ec != std::errc::no_such_file_or_directory) {
                return err(from_error_code(kind_ec));
            }
        }
    }
    // A failure opening or advancing the listing ends the loop and is reported here.
    if (ec) {
        return err(from_error_code(ec));
    }
    return Ok{};
}

// An entry whose kind cannot be read is skipped, but a failed removal ends the sweep with its
// error.
Result<void, IoError> remove_store_temporaries(Directory& folder,
                                               const std::filesystem::path& name) {
    KESTREL_TRY(const std::vector<std::filesystem::path> names, folder.names());
    for (const std::filesystem::path& found : names) {
        if (!is_temporary_of(found.native(), name.native())) {
            continue;
        }
        auto kind = folder.entry_kind(found, false);
        if (kind && *kind == PathKind::RegularFile) {
            KESTREL_TRY_VOID(folder.remove_name(found));
        }
    }
    return Ok{};
}

} // namespace kestrel::core::platform
