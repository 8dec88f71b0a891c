// The Linux dialogs start zenity with an argument vector: every text reaches it as one argument,
// whatever blanks, quotes, shell syntax or Hangul it holds.
#if !defined(_WIN32)
#include "platform/dialogs.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

// A stand-in zenity first on PATH: records its arguments (NUL-separated), prints the answer file
// and exits with the code in the exit file.
class StandInZenity {
  public:
    StandInZenity() {
        const auto script = dir_ / "zenity";
        std::ofstream(script)
            << "#!/bin/sh\n"
               "here=${0%/*}\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$here/arguments\"\n"
               "cat \"$here/answer\"\n"
               "exit $(cat \"$here/exit\")\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
        answer("", 1);
    }
    StandInZenity(const StandInZenity&) = delete;
    StandInZenity& operator=(const StandInZenity&) = delete;
    ~StandInZenity() { ::setenv("PATH", saved_path_.c_str(), 1); }

    void answer(const std::string& output, int exit_code) {
        std::ofstream(dir_ / "answer", std::ios::binary) << output;
        std::ofstream(dir_ / "exit") << exit_code;
    }
    std::vector<std::string> arguments() const {
        std::ifstream in(dir_ / "arguments", std::ios::binary);
        std::vector<std::string> out;
        for (std::string item; std::getline(in, item, '\0');) {
            out.push_back(item);
        }
        return out;
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    kestrel::test::TempDir dir_;
    std::string saved_path_;
};

const std::string tricky_title = "복구 \"이미지\" 'a b' $(touch pwned); `touch pwned` *.img";
const std::vector<FileFilter> image_filter = {{"디스크 이미지", {"img", "bin", "dd", "raw"}}};

// With the window's X id the dialog is attached to the window and modal to it; without one it
// stands alone.
TEST(ZenityDialogs, EachTextIsOneArgument) {
    StandInZenity zenity;
    const struct {
        OwnerWindow owner;
        std::vector<std::string> attached;
    } owners[] = {
        {0, {}},
        {0x3a00007, {"--modal", "--attach=60817415"}},
    };
    for (const auto& owner : owners) {
        const auto dialogs = make_native_dialogs(owner.owner);
        const auto expected = [&](std::vector<std::string> rest) {
            std::vector<std::string> out = {"--file-selection"};
            out.insert(out.end(), owner.attached.begin(), owner.attached.end());
            out.insert(out.end(), rest.begin(), rest.end());
            return out;
        };
        const struct {
            const char* what;
            std::function<std::optional<std::filesystem::path>()> show;
            std::vector<std::string> expected;
        } cases[] = {
            {"open", [&] { return dialogs->open_file(tricky_title, image_filter); },
             expected({"--title=" + tricky_title,
                       "--file-filter=디스크 이미지 | *.img *.bin *.dd *.raw"})},
            {"save",
             [&] {
                 return dialogs->save_file(tricky_title, "dizidividuduvo-E -readonly.img",
                                           {{"Recovery Zerith 이미지", {"img"}}});
             },
             expected({"--save", "--title=" + tricky_title,
                       "--filename=dizidividuduvo-E -readonly.img",
                       "--file-filter=Recovery Zerith 이미지 | *.img"})},
            {"folder", [&] { return dialogs->pick_folder(tricky_title); },
             expected({"--directory", "--title=" + tricky_title})},
        };
        for (const auto& c : cases) {
            zenity.answer("/media/사용자/복구 폴더/결과 \"1\" .img \n", 0);
            const auto chosen = c.show();
            EXPECT_EQ(zenity.arguments(), c.expected) << c.what << " owner " << owner.owner;
            ASSERT_TRUE(chosen.has_value()) << c.what;
            // Only zenity's closing line feed is taken off; the blank before it is the path's own.
            EXPECT_EQ(chosen->string(), "/media/사용자/복구 폴더/결과 \"1\" .img ") << c.what;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(zenity.dir() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ZenityDialogs, CancelFailureAndEmptyAnswerChooseNothing) {
    StandInZenity zenity;
    const auto dialogs = make_native_dialogs(0);
    const struct {
        const char* answer;
        int exit_code;
    } cases[] = {
        {"", 1},                    // cancelled
        {"/tmp/chosen.img\n", 1},   // cancelled, whatever was printed
        {"", 0},                    // nothing chosen
        {"/tmp/chosen.img\n", 255}, // zenity failed
    };
    for (const auto& c : cases) {
        zenity.answer(c.answer, c.exit_code);
        EXPECT_FALSE(dialogs->open_file("t", image_filter).has_value())
            << c.answer << " " << c.exit_code;
    }
    // No zenity at all.
    const char* path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    ::setenv("PATH", (zenity.dir() / "missing").c_str(), 1);
    EXPECT_FALSE(dialogs->pick_folder("t").has_value());
    ::setenv("PATH", saved.c_str(), 1);
}

} // namespace
} // namespace kestrel::app
#endif
