// The built program on card images made by real tools, checked against Sleuth Kit.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/temp_dir.hpp"

namespace kestrel::cli {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const std::filesystem::path kSource = KESTREL_SOURCE_DIR;

std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (const char c : p.string()) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Shell {
    int code;
    std::string out;
    std::string err;
};

// Runs a shell command line in `dir`, standard output and error captured.
Shell sh(const std::filesystem::path& dir, const std::string& command) {
    const std::string line = "cd " + quoted(dir) + " && " + command + " >" +
                             quoted(dir / ".stdout") + " 2>" + quoted(dir / ".stderr");
    const int status = std::system(line.c_str());
    Shell r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir / ".stdout"),
            read_text(dir / ".stderr")};
    std::filesystem::remove(dir / ".stdout");
    std::filesystem::remove(dir / ".stderr");
    return r;
}

Shell cli(const std::filesystem::path& dir, const std::string& args) {
    return sh(dir, quoted(KESTREL_CLI_PATH) + " " + args);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Built once: the demo's sample card and a card with nothing deleted.
class Cards : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const Shell sample =
            sh(dir_->path(), quoted(kSource / "scripts" / "make_sample_image.sh") + " .");
        ASSERT_EQ(sample.code, 0) << sample.err;
        const Shell empty = sh(dir_->path(), "mkfs.fat -C -F 32 -s 1 -S 512 -n EMPTY --invariant "
                                             "empty.img 36864 >/dev/null");
        ASSERT_EQ(empty.code, 0) << empty.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static const std::filesystem::path& dir() { return dir_->path(); }
    static std::filesystem::path expected(const std::string& name) {
        return kSource / "apps" / "recovery-cli" / "tests" / "expected" / name;
    }

  private:
    static inline TempDir* dir_ = nullptr;
};

TEST_F(Cards, ScanDocuments) {
    const std::pair<std::string, std::string> cases[] = {
        {"sample.img", "sample.scan.json"},
        {"empty.img", "empty-fat32.scan.json"},
    };
    for (const auto& [image, document] : cases) {
        const Shell r = cli(dir(), "scan --image " + image);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, read_text(expected(document))) << image;
    }
}

TEST_F(Cards, RecoverAllMatchesOriginalsAndIcat) {
    const auto before = read_file(dir() / "sample.img");
    TempDir out;
    const Shell r = cli(dir(), "recover-all --image sample.img --output-directory " +
                                   quoted(out.path() / "found"));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string folder = std::filesystem::canonical(out.path() / "found").string();
    EXPECT_EQ(r.out, replace_all(read_text(expected("sample.recover-all.json")), "@DIR@", folder));

    // Every deleted file comes back with the bytes it had before it was deleted.
    std::istringstream deleted(read_text(dir() / "deleted.txt"));
    // Upper-cased name -> recovered file: fls shows short names in the case their flags ask for.
    const auto upper = [](std::string text) {
        for (char& c : text) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return text;
    };
    std::map<std::string, std::filesystem::path> by_name;
    for (const auto& entry : std::filesystem::directory_iterator(out.path() / "found")) {
        by_name[upper(entry.path().filename().string())] = entry.path();
    }
    std::size_t matched = 0;
    for (std::string path; std::getline(deleted, path);) {
        const auto original = read_file(dir() / "originals" / std::filesystem::path(path).filename());
        for (const auto& [name, file] : by_name) {
            matched += read_file(file) == original ? 1u : 0u;
        }
    }
    EXPECT_EQ(matched, 4u);
    EXPECT_EQ(by_name.size(), 4u);

    // The same bytes as Sleuth Kit's icat of each deleted entry.
    const Shell fls = sh(dir(), "fls -r -d -p sample.img");
    ASSERT_EQ(fls.code, 0) << fls.err;
    const std::regex row(R"(r/r \* (\d+):\t(?:.*/)?([^/]+))");
    std::size_t compared = 0;
    std::istringstream rows(fls.out);
    for (std::string line; std::getline(rows, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            continue;
        }
        const std::string name = upper(m[2]);
        ASSERT_EQ(by_name.count(name), 1u) << line;
        const Shell icat = sh(dir(), "icat sample.img " + m[1].str());
        ASSERT_EQ(icat.code, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(icat.out.begin(), icat.out.end()),
                  read_file(by_name[name]))
            << line;
        ++compared;
    }
    EXPECT_EQ(compared, 4u);
    EXPECT_EQ(read_file(dir() / "sample.img"), before);
}

TEST_F(Cards, RecoverChecksTheDestination) {
    TempDir out;
    std::filesystem::create_directory_symlink(dir(), out / "alias");
    write_file(out / "taken.jpg", {'o', 'l', 'd'});
    const std::string id = "fat32:1:597152"; // Holiday photo.jpg
    const std::string image = quoted(dir() / "sample.img");
    struct Case {
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {quoted(out / "taken.jpg"), "destination already exists"},
        {"sample.img", "source and output paths must be different"},
        {quoted(out / "alias" / "sample.img"), "source and output paths must be different"},
        {quoted(dir() / "originals" / ".." / "sample.img"),
         "source and output paths must be different"},
    };
    for (const auto& c : cases) {
        const Shell r = cli(dir(), "recover --image " + image + " --id " + id + " --output " + c.output);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "KESTREL_ERROR=" + c.error + "\n") << c.output;
    }
    EXPECT_EQ(read_file(out / "taken.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

    const Shell r = cli(out.path(), "recover --image " + image + " --id " + id + " --output p.jpg");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "RESULT=KESTREL_RECOVERY_OK\nCANDIDATE_ID=" + id +
                         "\nOUTPUT=p.jpg\nBYTES_WRITTEN=2563\n");
    EXPECT_EQ(read_file(out / "p.jpg"), read_file(dir() / "originals" / "Holiday photo.jpg"));
}

TEST_F(Cards, BatchWithFailuresPrintsItsSummaryAndExitsTwo) {
    // Files cannot be created in /proc: every item fails, the summary still comes first.
    const Shell r = cli(dir(), "recover-all --image sample.img --output-directory /proc/self "
                               "--name-prefix _");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "KESTREL_ERROR=batch recovery completed with 3 failures\n");
    EXPECT_NE(r.out.find("\"name_prefix\": \"_\",\n  \"selected_count\": 3,\n  "
                         "\"recovered_count\": 0,\n  \"failed_count\": 3,"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

} // namespace
} // namespace kestrel::cli
#endif
