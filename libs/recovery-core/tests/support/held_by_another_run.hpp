// An image held as another imaging run holds it: its folder open and the image opened and locked
// exclusively (made empty when missing), until this goes; an image it made goes with it.
#pragma once

#include "kestrel/core/platform/file.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace kestrel::test {

class HeldByAnotherRun {
  public:
    explicit HeldByAnotherRun(const std::filesystem::path& image) : name_(image.filename()) {
        std::filesystem::path folder = image.parent_path();
        auto opened = core::platform::Directory::open(folder.empty() ? "." : folder);
        if (!opened) {
            trouble_ = opened.error().text();
            return;
        }
        folder_.emplace(std::move(opened).value());
        auto held = folder_->open_locked(name_);
        if (!held) {
            trouble_ = held.error().text();
        } else if (held->refusal != core::platform::HoldRefusal::None) {
            trouble_ = "the image could not be held";
        } else {
            held_ = std::move(held).value();
        }
    }
    ~HeldByAnotherRun() {
        if (held_.file.is_open() && held_.created) {
            (void)folder_->remove_created(held_.file, name_);
        }
    }
    HeldByAnotherRun(const HeldByAnotherRun&) = delete;
    HeldByAnotherRun& operator=(const HeldByAnotherRun&) = delete;

    // Empty when the image is held.
    const std::string& trouble() const { return trouble_; }

  private:
    std::filesystem::path name_;
    std::optional<core::platform::Directory> folder_;
    core::platform::HeldFile held_;
    std::string trouble_;
};

} // namespace kestrel::test
