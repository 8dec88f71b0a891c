// The shell's common item dialogs, run modally on the UI thread.
#include "platform/dialogs.hpp"

#include "kestrel/core/platform/file.hpp"

#include <objbase.h>
#include <shobjidl.h>
#include <windows.h>

namespace kestrel::app {

namespace {

// UTF-16 of a UTF-8 text, through the core's path conversion.
std::wstring wide(const std::string& text) {
    // On Windows, a path's native() form is the UTF-16 wstring the shell calls take.
    return core::platform::path_from_text(text).native();
}

// Owns one COM reference: out() hands its slot to a creating call, and the destructor releases
// what was left there. It cannot be copied, so the reference is released once.
template <typename T> class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (pointer_ != nullptr) {
            pointer_->Release();
        }
    }
    T* operator->() const { return pointer_; }
    T* get() const { return pointer_; }
    T** out() { return &pointer_; }

  private:
    T* pointer_ = nullptr;
};

class ComApartment {
  public:
    // Enters a single-threaded apartment, as the shell dialogs need. The destructor leaves only
    // after a successful call, and S_FALSE, meaning the apartment was already entered the same
    // way, counts as success and must be balanced too.
    ComApartment()
        : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    // RPC_E_CHANGED_MODE: the thread already has another apartment, which serves as well.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

  private:
    HRESULT result_;
};

struct FilterSpecs {
    std::vector<std::wstring> names;
    std::vector<std::wstring> patterns;
    std::vector<COMDLG_FILTERSPEC> specs;
};

// Extensions are joined as "*.jpg;*.png". The specs point into names and patterns, so they are
// built only after both vectors stop growing; a reallocation during push_back could move short
// strings and leave the pointers dangling.
FilterSpecs filter_specs(const std::vector<FileFilter>& filters) {
    FilterSpecs out;
    for (const FileFilter& filter : filters) {
        std::string pattern;
        for (const std::string& extension : filter.extensions) {
            pattern += (pattern.empty() ? "*." : ";*.") + extension;
        }
        out.names.push_back(wide(filter.name));
        out.patterns.push_back(wide(pattern));
    }
    for (std::size_t i = 0; i < out.names.size(); ++i) {
        out.specs.push_back(COMDLG_FILTERSPEC{out.names[i].c_str(), out.patterns[i].c_str()});
    }
    return out;
}

std::optional<std::filesystem::path> show(IFileDialog& dialog, HWND owner) {
    // With its owner the dialog is modal to the window and stays above it.
    if (FAILED(dialog.Show(owner))) {
        return std::nullopt; // cancelled, or no dialog could be shown
    }
    ComPtr<IShellItem> item;
    if (FAILED(dialog.GetResult(item.out()))) {
        return std::nullopt;
    }
    PWSTR name = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
        return std::nullopt;
    }
    // GetDisplayName allocates with the COM task allocator, so the text is copied into the path
    // before CoTaskMemFree.
    std::filesystem::path path(name);
    CoTaskMemFree(name);
    return path;
}

enum class Kind { Open, Save, Folder };

std::optional<std::filesystem::path> run_dialog(HWND owner, Kind kind, const std::string& title,
                                                const std::string* default_name,
                                                const std::vector<FileFilter>& filters) {
    // The apartment is declared before the dialog, so it is destroyed after the dialog's ComPtr
    // has released its reference.
    const ComApartment apartment;
    if (!apartment.usable()) {
        return std::nullopt;
    }
    ComPtr<IFileDialog> dialog;
    const HRESULT made =
        kind == Kind::Save
            ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFileSaveDialog, reinterpret_cast<void**>(dialog.out()))
            : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.out()));
    if (FAILED(made)) {
        return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    // The dialog's current options are kept and added to. FOS_FORCEFILESYSTEM limits choices to
    // items with a file-system path, which show then asks for.
    dialog->GetOptions(&options);
    options |= FOS_FORCEFILESYSTEM;
    if (kind == Kind::Folder) {
        options |= FOS_PICKFOLDERS;
    }
    if (kind == Kind::Save) {
        // Nothing is ever written over a chosen file (an image is resumed, a session gets a free
        // name), so the shell must not ask whether to replace it.
        options &= ~static_cast<FILEOPENDIALOGOPTIONS>(FOS_OVERWRITEPROMPT);
    }
    dialog->SetOptions(options);
    const std::wstring wide_title = wide(title);
    dialog->SetTitle(wide_title.c_str());
    const FilterSpecs specs = filter_specs(filters);
    // With no filters, the dialog's file types are left as they are.
    if (!specs.specs.empty()) {
        dialog->SetFileTypes(static_cast<UINT>(specs.specs.size()), specs.specs.data());
    }
    if (default_name != nullptr) {
        const std::wstring name = wide(*default_name);
        dialog->SetFileName(name.c_str());
    }
    return show(*dialog.get(), owner);
}

class ShellDialogs final : public Dialogs {
  public:
    // Every dialog from this object is shown with this owner, so it stays modal to that window.
    explicit ShellDialogs(OwnerWindow owner) : owner_(reinterpret_cast<HWND>(owner)) {}

    std::optional<std::filesystem::path>
    open_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        return run_dialog(owner_, Kind::Open, title, nullptr, filters);
    }
    std::optional<std::filesystem::path>
    save_file(const std::string& title, const std::string& default_name,
              const std::vector<FileFilter>& filters) override {
        return run_dialog(owner_, Kind::Save, title, &default_name, filters);
    }
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        return run_dialog(owner_, Kind::Folder, title, nullptr, {});
    }

  private:
    HWND owner_;
};

} // namespace

std::unique_ptr<Dialogs> make_native_dialogs(OwnerWindow owner) {
    return std::make_unique<ShellDialogs>(owner);
}

} // namespace kestrel::app
