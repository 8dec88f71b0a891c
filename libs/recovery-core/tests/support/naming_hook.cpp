/*
 * On Windows, runs a test's action just before the program renames a file. It does this by
 * pointing the program's own import-table entries for MoveFileExW and SetFileInformationByHandle
 * at wrappers. BeforeNaming stores the action, swaps the entries and keeps the system addresses.
 * The wrappers run the action, then call the saved function, and the destructor swaps the entries
 * back and drops the action. Only one BeforeNaming can be active at a time, since one set of
 * globals holds the action and addresses.
 */
#ifdef _WIN32
#include "support/naming_hook.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <windows.h>

namespace kestrel::test {

namespace {

using MoveFile = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
using SetInformation = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

std::function<void()> act;
// Lets a rename made by the action itself pass straight through instead of running the action
// again.
thread_local bool acting = false;
MoveFile system_move = nullptr;
SetInformation system_set = nullptr;

// The action runs on every rename made while the hook is installed, not just the first.
void run_act() {
    if (!acting && act) {
        acting = true;
        act();
        acting = false;
    }
}

BOOL WINAPI move_file(LPCWSTR from, LPCWSTR to, DWORD flags) {
    run_act();
    return system_move(from, to, flags);
}

BOOL WINAPI set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    // Only rename requests trigger the action; other information classes pass through untouched.
    if (kind == FileRenameInfo) {
        run_act();
    }
    return system_set(file, kind, info, size);
}

// The program's own import table entry for `function`, whichever library it comes from.
ULONG_PTR* import_slot(const char* function) {
    // The executable's own module, so only calls made through its imports are redirected; calls
    // from inside DLLs go directly to the system.
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name != 0; ++library) {
        // The name table is OriginalFirstThunk when present; FirstThunk holds the bound addresses,
        // which are the slots replaced.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
            base +
            (library->OriginalFirstThunk != 0 ? library->OriginalFirstThunk : library->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // Imports by ordinal carry no name to match.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* named =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(named->Name), function) == 0) {
                return reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// Puts `with` in the slot and returns what was there; 0 without a slot.
ULONG_PTR swap_slot(const char* function, ULONG_PTR with) {
    ULONG_PTR* slot = import_slot(function);
    if (slot == nullptr) {
        return 0;
    }
    DWORD was = 0;
    // The import table is normally read-only after loading, so it is made writable only for the
    // exchange and then restored.
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
    const ULONG_PTR before = std::exchange(*slot, with);
    VirtualProtect(slot, sizeof *slot, was, &was);
    return before;
}

} // namespace

BeforeNaming::BeforeNaming(std::function<void()> what) {
    act = std::move(what);
    // If the program does not import the function, the saved pointer stays null, so no wrapper is
    // installed and the destructor restores nothing.
    system_move = reinterpret_cast<MoveFile>(
        swap_slot("MoveFileExW", reinterpret_cast<ULONG_PTR>(&move_file)));
    system_set = reinterpret_cast<SetInformation>(
        swap_slot("SetFileInformationByHandle", reinterpret_cast<ULONG_PTR>(&set_information)));
}

BeforeNaming::~BeforeNaming() {
    if (system_move != nullptr) {
        swap_slot("MoveFileExW", reinterpret_cast<ULONG_PTR>(system_move));
    }
    if (system_set != nullptr) {
        swap_slot("SetFileInformationByHandle", reinterpret_cast<ULONG_PTR>(system_set));
    }
    act = {};
}

} // namespace kestrel::test
#endif
