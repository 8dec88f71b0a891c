// Placeholder until the native dialogs land: every dialog counts as cancelled.
#include "platform/dialogs.hpp"

namespace kestrel::app {

namespace {
class NoDialogs final : public Dialogs {
  public:
    std::optional<std::filesystem::path> open_file(const std::string&,
                                                   const std::vector<FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> save_file(const std::string&, const std::string&,
                                                   const std::vector<FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> pick_folder(const std::string&) override {
        return std::nullopt;
    }
};
} // namespace

std::unique_ptr<Dialogs> make_native_dialogs() {
    return std::make_unique<NoDialogs>();
}

} // namespace kestrel::app
