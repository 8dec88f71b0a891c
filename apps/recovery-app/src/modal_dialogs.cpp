/*
 * Wraps a Dialogs so that each of its three calls goes through an AroundDialog function instead of
 * running directly. The wrapper owns the inner dialogs. It packages each call, with its arguments,
 * as a DialogCall and hands that to around_. Whatever around_ returns is the caller's result.
 */
#include "modal_dialogs.hpp"

#include <utility>

namespace kestrel::app {

namespace {

class DialogsAround final : public Dialogs {
  public:
    DialogsAround(std::unique_ptr<Dialogs> inner, AroundDialog around)
        : inner_(std::move(inner)), around_(std::move(around)) {}

    std::optional<std::filesystem::path>
    open_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        // The lambda holds references to the arguments; it is handed to around_, which runs it and
        // gives back the chosen path or none.
        return around_([&] { return inner_->open_file(title, filters); });
    }
    std::optional<std::filesystem::path>
    save_file(const std::string& title, const std::string& default_name,
              const std::vector<FileFilter>& filters) override {
        return around_([&] { return inner_->save_file(title, default_name, filters); });
    }
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        return around_([&] { return inner_->pick_folder(title); });
    }

  private:
    std::unique_ptr<Dialogs> inner_;
    AroundDialog around_;
};

} // namespace

// The result takes ownership of inner.
std::unique_ptr<Dialogs> dialogs_around(std::unique_ptr<Dialogs> inner, AroundDialog around) {
    return std::make_unique<DialogsAround>(std::move(inner), std::move(around));
}

} // namespace kestrel::app
