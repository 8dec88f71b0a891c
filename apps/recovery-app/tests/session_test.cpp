// Scan session files: written, read back and checked against the scans and the image they name.
#include "jobs/scan_job.hpp"
#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "kestrel/core/text.hpp"
#include "session.hpp"
#include "support/bounded_child.hpp"
#include "support/sample_card.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <tuple>

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_text;
using test::TempDir;
using test::write_text;

// The version string that save writes into product_version; the first test checks it there.
constexpr const char* version = "0.4.0 Beta 1 Dev 9";
// The expected error for any content change that keeps the candidate count the same.
constexpr const char* fingerprint_text = "세션 스캔 결과 지문이 일치하지 않습니다.";
// The expected error for an added or removed candidate, which is reported instead of the
// fingerprint error.
constexpr const char* count_text = "세션 후보 개수와 저장된 스캔 결과가 일치하지 않습니다.";

// Reads one byte and writes it back XORed with a nonzero value, so the byte always changes. The
// offset must lie inside the file.
void patch_byte(const fs::path& p, std::uint64_t offset) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(offset));
    const int c = f.get();
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(c ^ 0x5A));
}

// Each syllable is three bytes of UTF-8. For example, 1366 syllables give 4,098 bytes and 1365
// give 4,095.
std::string korean_syllables(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += "한"; // three bytes of UTF-8
    }
    return out;
}

// Flattens a load result into one string. A success becomes "(loaded)", so comparing it with an
// expected error fails and shows what happened.
std::string error_of(const Result<PendingSessionCheck, std::string>& r) {
    return r ? std::string("(loaded)") : r.error();
}

// The demo's sample card, scanned once; each test writes its sessions into its own folder.
class Sessions : public ::testing::Test {
  protected:
    // The card is built and scanned once for the whole suite. If either step fails, scan_ stays
    // null and every test skips in SetUp.
    static void SetUpTestSuite() {
        if (const auto card = testing::sample_card_image()) {
            card_ = *card;
            if (auto scanned = run_scan_job(card_)) {
                // The output is kept on the heap and is freed in TearDownTestSuite.
                scan_ = new ScanOutput(std::move(scanned).value());
            }
        }
    }
    static void TearDownTestSuite() {
        delete scan_;
        scan_ = nullptr;
    }
    void SetUp() override {
        if (scan_ == nullptr) {
            GTEST_SKIP() << "the sample card could not be built (mkfs.fat, mtools, python3)";
        }
        ASSERT_GE(candidate_ids().size(), 3u);
        // A copy, so tests may change the image.
        fs::copy_file(card_, image());
    }

    static const std::vector<core::FileSystemScan>& scans() { return scan_->scans; }
    static std::uint64_t capacity() { return scan_->capacity; }
    // Ids in scan order, and within each scan in candidate order, so the indexes mean the same
    // thing in every test.
    static std::vector<std::string> candidate_ids() {
        std::vector<std::string> ids;
        for (const auto& scan : scans()) {
            for (const auto& c : scan.candidates) {
                ids.push_back(c.id);
            }
        }
        return ids;
    }
    fs::path image() const { return dir_ / "card.img"; }

    // Always stores the copied image with the suite's capacity and scans, so only the destination,
    // the selection and the filter vary.
    Result<SavedSession, std::string>
    save(const fs::path& destination, const std::set<std::string>& ids, const std::string& filter) {
        return store_scan_session(destination, version, image(), capacity(), scans(), ids, filter);
    }
    // Returns the path that was actually written. Saves never overwrite, so a second call in the
    // same test gets a numbered name such as s-2.json. A failed save is recorded and returns an
    // empty path.
    fs::path saved(const std::set<std::string>& ids = {}, const std::string& filter = "") {
        auto r = save(dir_ / "s.json", ids, filter);
        EXPECT_TRUE(r) << r.error();
        return r ? r->written_path : fs::path();
    }
    // The saved session edited as a document with its keys in file order.
    fs::path edited(const std::function<void(ordered_json&)>& edit, const std::string& name) {
        // The edit is applied to a fresh session. The result is written with a two-space indent
        // and a final line feed under a name of its own, and the saved original is left as it was.
        ordered_json doc = ordered_json::parse(read_text(saved()));
        edit(doc);
        const fs::path out = dir_ / name;
        write_text(out, doc.dump(2) + "\n");
        return out;
    }

    TempDir dir_;

  private:
    static inline fs::path card_;
    static inline ScanOutput* scan_ = nullptr;
};

TEST_F(Sessions, SavedSessionLoadsBackOnTheSameImage) {
    const std::vector<std::string> ids = candidate_ids();
    // Set order sorts the ids, and the id that matches no candidate is still stored as given.
    const std::set<std::string> selected = {ids[2], ids[0], "fat32:1:gone"};
    const auto fingerprint = scan_fingerprint(scans());
    ASSERT_TRUE(fingerprint);

    const auto stored = save(dir_ / "s.json", selected, "사진 jpg");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->written_path, dir_ / "s.json");
    EXPECT_EQ(stored->candidate_count, ids.size());
    const std::string text = read_text(stored->written_path);
    // The reported digest covers the exact bytes on disk, the final line feed included.
    EXPECT_EQ(stored->file_sha256, core::platform::sha256_hex(text));
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");

    const ordered_json doc = ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) {
        keys.push_back(key);
    }
    // The top-level members come in this fixed order, thirteen of them with scans last.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "product_version", "saved_at_unix_seconds",
                                              "image_path", "image_bytes",
                                              "image_modified_unix_millis", "image_sample_sha256",
                                              "scan_capacity", "scan_sha256", "candidate_count",
                                              "selected_ids", "filter_text", "scans"}));
    EXPECT_EQ(doc["schema"], "dizidividuduvo-scan-session-1");
    EXPECT_EQ(doc["product_version"], version);
    // The stored image path is the canonical form of the copied image.
    EXPECT_EQ(doc["image_path"], fs::canonical(image()).string());
    EXPECT_EQ(doc["image_bytes"], fs::file_size(image()));
    EXPECT_EQ(doc["scan_sha256"], *fingerprint);
    EXPECT_EQ(doc["selected_ids"],
              ordered_json(std::vector<std::string>(selected.begin(), selected.end())));
    // Candidate objects are checked to begin with cluster_size.
    EXPECT_EQ(doc["scans"][0]["candidates"][0].items().begin().key(), "cluster_size");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The save time must be within a minute of now, which allows for slow machines.
    EXPECT_NEAR(doc["saved_at_unix_seconds"].get<double>(), static_cast<double>(now), 60.0);

    // Read back and written again, the document gives the same bytes.
    const auto parsed = parse_session_document(text);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto rewritten = write_session_json(*parsed);
    ASSERT_TRUE(rewritten);
    // write_session_json returns the text without the final line feed, and the file adds exactly
    // one.
    EXPECT_EQ(*rewritten + "\n", text);
    // The fingerprint of the parsed scans tree equals the one computed from the in-memory scans.
    EXPECT_EQ(json_value_fingerprint(parsed->scans).value(), *fingerprint);

    // A load returns the check that is still pending: canonical paths, the saved numbers, the
    // selection and the filter, and whether the image time changed.
    const auto check = load_scan_session(stored->written_path);
    ASSERT_TRUE(check) << check.error();
    PendingSessionCheck expected;
    expected.session_path = fs::canonical(stored->written_path);
    expected.image_path = fs::canonical(image());
    expected.scan_capacity = capacity();
    expected.scan_sha256 = *fingerprint;
    expected.candidate_count = ids.size();
    expected.selected_ids = selected;
    expected.filter_text = "사진 jpg";
    expected.image_time_changed = false;
    EXPECT_EQ(*check, expected);
}

// The same 13 values in another layout, key order or form are the same session.
TEST_F(Sessions, LayoutAndKeyOrderDoNotMatter) {
    const fs::path original = saved({candidate_ids()[1]}, "x");
    const auto reference = load_scan_session(original);
    ASSERT_TRUE(reference) << reference.error();
    const ordered_json doc = ordered_json::parse(read_text(original));

    // Rebuilds a value with the member order of every object reversed at every depth; arrays keep
    // their element order.
    std::function<ordered_json(const ordered_json&)> reversed = [&](const ordered_json& v) {
        if (v.is_array()) {
            ordered_json out = ordered_json::array();
            for (const auto& e : v) {
                out.push_back(reversed(e));
            }
            return out;
        }
        if (!v.is_object()) {
            return v;
        }
        ordered_json out = ordered_json::object();
        std::vector<std::string> keys;
        for (const auto& [key, value] : v.items()) {
            keys.push_back(key);
        }
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
            out[*k] = reversed(v.at(*k));
        }
        return out;
    };
    // The member values alone, in file order, make up the thirteen-element array form of the
    // document.
    ordered_json as_array = ordered_json::array();
    for (const auto& [key, value] : doc.items()) {
        as_array.push_back(value);
    }
    // Unknown members, nested ones included, are added after scans and must be ignored by the
    // load.
    ordered_json extra = doc;
    extra["comment"] = {{"nested", {1, 2, {{"deep", nullptr}}}}};
    extra["later"] = "text";

    const std::pair<const char*, std::string> layouts[] = {
        {"compact", doc.dump()},
        {"four-space indent, CRLF", std::regex_replace(doc.dump(4), std::regex("\n"), "\r\n")},
        {"keys reversed everywhere", reversed(doc).dump(1, '\t') + "\n\t \r\n"},
        {"array form", as_array.dump(2)},
        {"unknown members", extra.dump(2)},
    };
    for (const auto& [name, text] : layouts) {
        const fs::path p = dir_ / (std::string(name) + ".json");
        write_text(p, text);
        const auto check = load_scan_session(p);
        ASSERT_TRUE(check) << name << ": " << check.error();
        // Only the session path differs between layouts, because each layout is written to a file
        // of its own.
        PendingSessionCheck want = *reference;
        want.session_path = fs::canonical(p);
        EXPECT_EQ(*check, want) << name;
    }
}

// The load reads "scans" without a tree; its fingerprint must be the tree's, whatever the
// values and however the keys come: in order (hashed as read), reversed or repeated (sorted
// first, the last of equal keys kept).
TEST_F(Sessions, ScansReadWithoutATreeFingerprintAsTheTreeDoes) {
    // A plain json object keeps its keys sorted, so in_order is the text with every object's keys
    // in ascending order.
    nlohmann::json doc = nlohmann::json::parse(read_text(saved({candidate_ids()[0]}, "q")));
    // The extra member covers every escape and control byte, DEL, a four-byte character, the
    // largest 64-bit integer, float extremes, empty containers and a 200,000-byte string.
    doc["scans"][0]["candidates"][0]["extra"] = {
        {"text", std::string("\"quote\\ \b\f\n\r\t \x01\x1f\x7f 한글 \xF0\x9F\x98\x80 /")},
        {"numbers", {0, -5, 18446744073709551615ull, 1.5, -2.5e300, 1e-7}},
        {"others", {nullptr, true, false, nlohmann::json::object(), nlohmann::json::array()}},
        {"long", std::string(200'000, 'x')}};
    const std::string in_order = doc.dump(2);
    std::string repeated = in_order;
    const auto first = repeated.find("\"cluster_size\"");
    ASSERT_NE(first, std::string::npos);
    // Inserts "dup" twice, with an inner object that repeats "b", right before the first
    // candidate's first key. The tree keeps the last value of each repeated key.
    repeated.insert(first, R"("dup": [1], "zz": 0, "dup": {"b": 2, "a": 1, "b": 3}, )");
    // "zzz" placed before "numbers" breaks the ascending order in one object only.
    const std::string reversed =
        std::regex_replace(in_order, std::regex(R"("numbers")"), R"("zzz": 1, "numbers")");
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"in order", in_order},
                                     {"repeated keys", repeated},
                                     {"a key out of order", reversed}}) {
        SCOPED_TRACE(name);
        const auto tree = parse_session_document(text);
        ASSERT_TRUE(tree) << tree.error();
        // The digest written in place, so that repeated keys stay as they are.
        std::string out = text;
        const std::string tag = "\"scan_sha256\": \"";
        const auto at = out.find(tag);
        ASSERT_NE(at, std::string::npos);
        // A SHA-256 digest is 64 hex characters. They are overwritten with the tree's fingerprint,
        // so the only thing the load can disagree with is its own way of hashing.
        out.replace(at + tag.size(), 64, *json_value_fingerprint(tree->scans));
        const fs::path p = dir_ / (name + ".json");
        write_text(p, out);
        const auto check = load_scan_session(p);
        // The load succeeds only if the fingerprint it computes from the raw text matches the
        // fingerprint of the tree.
        EXPECT_TRUE(check) << check.error();
    }
}

TEST_F(Sessions, EditedScansFailTheirChecks) {
    using Edit = std::function<void(ordered_json&)>;
    const auto candidates = [](ordered_json& doc) -> ordered_json& {
        return doc["scans"][0]["candidates"];
    };
    // Any content change with the same candidate count fails the fingerprint check, and a change
    // in count fails the count check. Shape and image errors each have their own text.
    const std::tuple<const char*, Edit, std::string> cases[] = {
        {"a changed name", [&](ordered_json& d) { candidates(d)[0]["name"] = "other.jpg"; },
         fingerprint_text},
        {"a changed number", [&](ordered_json& d) { candidates(d)[1]["size"] = 1; },
         fingerprint_text},
        {"two candidates swapped",
         [&](ordered_json& d) { std::swap(candidates(d)[0], candidates(d)[1]); }, fingerprint_text},
        {"an upper-case digest",
         [](ordered_json& d) {
             // The digest is compared as text, so the same digest in upper case is a mismatch.
             std::string s = d["scan_sha256"];
             for (char& c : s) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             d["scan_sha256"] = s;
         },
         fingerprint_text},
        {"an added candidate", [&](ordered_json& d) { candidates(d).push_back(candidates(d)[0]); },
         count_text},
        {"a removed candidate", [&](ordered_json& d) { candidates(d).erase(0); }, count_text},
        {"another schema", [](ordered_json& d) { d["schema"] = "dizidividuduvo-scan-session-2"; },
         "지원하지 않는 세션 형식: dizidividuduvo-scan-session-2"},
        {"no scans", [](ordered_json& d) { d.erase("scans"); },
         "세션 JSON 오류: missing field `scans`"},
        {"scans not an array", [](ordered_json& d) { d["scans"] = ordered_json::object(); },
         "세션 스캔 결과가 배열이 아닙니다."},
        {"a scan without candidates", [](ordered_json& d) { d["scans"][0].erase("candidates"); },
         "세션의 후보 목록 형식이 올바르지 않습니다."},
        {"candidates not an array", [&](ordered_json& d) { candidates(d) = "none"; },
         "세션의 후보 목록 형식이 올바르지 않습니다."},
        {"a missing image",
         [&](ordered_json& d) { d["image_path"] = (dir_ / "moved.img").string(); },
         "파일을 찾거나 절대 경로를 확인할 수 없습니다: " + (dir_ / "moved.img").string() +
             " · No such file or directory (os error 2)"},
        {"a folder as image", [&](ordered_json& d) { d["image_path"] = dir_.path().string(); },
         "파일이 아닙니다: " + fs::canonical(dir_.path()).string()},
    };
    int n = 0;
    for (const auto& [name, edit, expected] : cases) {
        // Each case is written to its own numbered file, so no case reads another case's edit.
        const fs::path p = edited(edit, "edit-" + std::to_string(n++) + ".json");
        EXPECT_EQ(error_of(load_scan_session(p)), expected) << name;
    }
}

TEST_F(Sessions, SelectionAndSearchLimitsAtTheirEdges) {
    std::set<std::string> ids;
    // 100,000 ids and a 4,096-byte filter are both accepted, so these values sit exactly at the
    // limits.
    for (int i = 0; i < 100'000; ++i) {
        ids.insert("fat32:1:" + std::to_string(i));
    }
    const std::string at_limit(4096, 'q');
    const auto stored = save(dir_ / "edge.json", ids, at_limit);
    ASSERT_TRUE(stored) << stored.error();
    const auto loaded = load_scan_session(stored->written_path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->selected_ids, ids);
    EXPECT_EQ(loaded->filter_text, at_limit);

    // One more id than the limit makes save refuse.
    std::set<std::string> over = ids;
    over.insert("fat32:1:x");
    EXPECT_EQ(save(dir_ / "a.json", over, "").error(),
              "선택 항목이 세션 저장 한도를 초과했습니다.");
    EXPECT_EQ(save(dir_ / "b.json", {}, at_limit + "q").error(),
              "검색어가 세션 저장 한도를 초과했습니다.");
    // 1,366 characters, but 4,098 bytes.
    EXPECT_EQ(save(dir_ / "c.json", {}, korean_syllables(1366)).error(),
              "검색어가 세션 저장 한도를 초과했습니다.");
    // 1365 syllables plus one ASCII byte make 4,096 bytes, which is still allowed.
    EXPECT_TRUE(save(dir_ / "d.json", {}, korean_syllables(1365) + "a"));
    // The search field would show "20" and the table filter by all five bytes.
    const std::string with_nul("20\0"
                               "26",
                               5);
    // A NUL byte in the filter is refused with the same text as an over-long filter.
    const auto nul_saved = save(dir_ / "e.json", {}, with_nul);
    EXPECT_EQ(nul_saved ? "(saved)" : nul_saved.error(), "검색어가 세션 저장 한도를 초과했습니다.");
    // None of the refused saves may leave a file behind.
    EXPECT_FALSE(fs::exists(dir_ / "a.json") || fs::exists(dir_ / "b.json") ||
                 fs::exists(dir_ / "c.json") || fs::exists(dir_ / "e.json"));

    const std::string ids_text = "세션의 선택 항목 수가 안전 한도를 초과했습니다.";
    const std::string search_text = "세션의 검색어가 안전 한도를 초과했습니다.";
    const auto too_many = edited(
        [](ordered_json& d) {
            // Counted before duplicates are removed.
            d["selected_ids"] = std::vector<std::string>(100'001, "fat32:1:1");
        },
        "ids.json");
    // On load, the 100,001 identical ids are counted as they stand in the file, not after
    // duplicates are merged.
    EXPECT_EQ(error_of(load_scan_session(too_many)), ids_text);
    const auto long_search =
        edited([&](ordered_json& d) { d["filter_text"] = at_limit + "q"; }, "search.json");
    EXPECT_EQ(error_of(load_scan_session(long_search)), search_text);
    const auto korean =
        edited([](ordered_json& d) { d["filter_text"] = korean_syllables(1366); }, "korean.json");
    EXPECT_EQ(error_of(load_scan_session(korean)), search_text);
    const auto nul = edited([&](ordered_json& d) { d["filter_text"] = with_nul; }, "nul.json");
    ASSERT_NE(read_text(nul).find(R"("20\u000026")"), std::string::npos);
    EXPECT_EQ(error_of(load_scan_session(nul)), search_text);
}

TEST_F(Sessions, ImageChecks) {
    const fs::path session = saved();
    const auto saved_time = fs::last_write_time(image());
    const std::uint64_t length = fs::file_size(image());
    const std::string size_text =
        "복구 이미지 크기가 저장 당시와 다릅니다. 저장 36.0 MB · 현재 36.0 MB";
    const std::string sample_text = "복구 이미지의 다중 위치 표본 지문이 저장 당시와 다릅니다.";
    // The card is 37,748,736 bytes. Both one byte more and one byte less show as 36.0 MB at one
    // decimal, which is why size_text reads the same on both sides.
    ASSERT_EQ(length, 37'748'736u);
    // The offsets below assume samples of 65,536 bytes starting at 0, span/4, span/2, 3·span/4 and
    // span. Here span is 37,683,200, so byte 65,535 ends the first sample, 65,536 is just past it,
    // and span/4 - 1 = 9,420,799 falls just before the second sample.
    const std::uint64_t span = length - 65'536;

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string error; // empty: loads
        bool time_changed;
    };
    const Case cases[] = {
        {"one byte longer", [&] { fs::resize_file(image(), length + 1); }, size_text, false},
        {"one byte shorter", [&] { fs::resize_file(image(), length - 1); }, size_text, false},
        {"first sample", [&] { patch_byte(image(), 65'535); }, sample_text, false},
        {"middle sample", [&] { patch_byte(image(), span / 2 + 1000); }, sample_text, false},
        {"last byte", [&] { patch_byte(image(), length - 1); }, sample_text, false},
        {"outside the samples, time kept",
         [&] {
             // A byte outside every sample is changed, and the old time is put back. The load
             // succeeds and reports no time change.
             patch_byte(image(), 65'536);
             fs::last_write_time(image(), saved_time);
         },
         "", false},
        {"outside the samples", [&] { patch_byte(image(), span / 4 - 1); }, "", true},
        {"only the time",
         [&] { fs::last_write_time(image(), saved_time + std::chrono::milliseconds(1)); }, "",
         true},
    };
    // Every case starts from the untouched bytes and the saved time, so no case inherits another's
    // change.
    const std::string pristine = read_text(image());
    for (const Case& c : cases) {
        write_text(image(), pristine);
        fs::last_write_time(image(), saved_time);
        c.change();
        const auto check = load_scan_session(session);
        if (c.error.empty()) {
            ASSERT_TRUE(check) << c.name << ": " << check.error();
            EXPECT_EQ(check->image_time_changed, c.time_changed) << c.name;
        } else {
            EXPECT_EQ(error_of(check), c.error) << c.name;
        }
    }
}

TEST_F(Sessions, SessionNamingItselfAsItsImage) {
    // The checks before the image's own come out right; only the name is the session's.
    const auto self = [&](const std::string& file, const std::string& named) {
        return edited([&](ordered_json& d) { d["image_path"] = (dir_ / named).string(); }, file);
    };
    const std::string text = "세션 파일과 복구 이미지가 같은 파일을 가리킵니다.";
    // The session's image path names the session file itself, and that is refused with its own
    // text.
    EXPECT_EQ(error_of(load_scan_session(self("self.json", "self.json"))), text);
    // Another file whose name differs only in ASCII case still counts as the same.
    const fs::path lower = self("case.json", "CASE.JSON");
    // The copy makes CASE.JSON exist, so the path resolves. It still counts as the session because
    // the names differ only in ASCII case.
    fs::copy_file(lower, dir_ / "CASE.JSON");
    EXPECT_EQ(error_of(load_scan_session(lower)), text);
}

TEST_F(Sessions, TheImageItselfIsNeverTheDestination) {
    const std::string before = read_text(image());
    fs::create_symlink(image(), dir_ / "alias.img");
    // The destination is the image through its own path, a case variant, a symbolic link and a
    // path with a dot segment; each must be refused.
    const fs::path destinations[] = {image(), dir_ / "CARD.IMG", dir_ / "alias.img",
                                     dir_ / "." / "card.img"};
    for (const fs::path& d : destinations) {
        EXPECT_EQ(save(d, {}, "").error(),
                  "복구 이미지 파일 자체를 세션 파일로 덮어쓸 수 없습니다.")
            << d;
    }
    EXPECT_EQ(read_text(image()), before);
    // The refusals leave the image's bytes unchanged and create no file, numbered or otherwise.
    EXPECT_FALSE(fs::exists(dir_ / "card-2.img") || fs::exists(dir_ / "CARD.IMG"));
}

TEST_F(Sessions, SavingBesideTakenNamesNeverOverwrites) {
    write_text(dir_ / "s.json", "mine");
    write_text(dir_ / "s-2.json", "mine too");
    const auto stored = save(dir_ / "s.json", {}, "");
    ASSERT_TRUE(stored) << stored.error();
    // s.json and s-2.json are taken, so the save goes to s-3.json and neither existing file is
    // touched.
    EXPECT_EQ(stored->written_path, dir_ / "s-3.json");
    EXPECT_EQ(read_text(dir_ / "s.json"), "mine");
    EXPECT_EQ(read_text(dir_ / "s-2.json"), "mine too");
    EXPECT_TRUE(load_scan_session(stored->written_path));

    EXPECT_EQ(save(dir_ / "missing" / "s.json", {}, "").error(),
              "세션 저장 폴더가 없습니다: " + (dir_ / "missing").string());
    // The image moved away after the scan: refused before anything is written.
    fs::rename(image(), dir_ / "moved.img");
    // The image is checked before anything is written, and no t.json may be created.
    EXPECT_EQ(save(dir_ / "t.json", {}, "").error(),
              "파일을 찾거나 절대 경로를 확인할 수 없습니다: " + image().string() +
                  " · No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir_ / "t.json"));
}

// The number goes before the last extension. A name with no extension, or a dot file, gets the
// suffix at the end. A stem that is not valid text, or a folder path, falls back to the generic
// name, and an extension that is not valid text is dropped.
TEST(FreeSessionPath, NumbersTakenNames) {
    TempDir dir;
    for (const char* name :
         {"a.json", "noext", "two.parts.json", ".hidden", "\xff.json", "x.\xff"}) {
        write_text(dir / name, "");
    }
    write_text(dir / "b.json", "");
    write_text(dir / "b-2.json", "");
    fs::create_directory(dir / "folder");
    const std::pair<fs::path, fs::path> cases[] = {
        {dir / "free.json", dir / "free.json"},
        {dir / "a.json", dir / "a-2.json"},
        {dir / "b.json", dir / "b-3.json"},
        {dir / "noext", dir / "noext-2"},
        {dir / "two.parts.json", dir / "two.parts-2.json"},
        {dir / ".hidden", dir / ".hidden-2"},
#ifndef _WIN32 // names that are no valid text exist only on POSIX file systems
        {dir / "\xff.json", dir / "Recovery-Zerith-session-2.json"},
        {dir / "x.\xff", dir / "x-2"},
#endif
        {dir / "folder" / "", dir / "folder" / "Recovery-Zerith-session-2"},
        {dir / "folder" / "..", dir / "folder" / "Recovery-Zerith-session-2"},
    };
    for (const auto& [wanted, expected] : cases) {
        const auto got = free_session_path(wanted);
        ASSERT_TRUE(got) << wanted;
        EXPECT_EQ(*got, expected) << wanted;
    }
}

// Bytes below 1024, then one decimal in KB below 1 MiB and in MB above it. For example, 1280/1024
// = 1.25 gives 1.2, 1,048,575 gives 1023.999 and so 1024.0 KB, and 32e9 bytes give 30517.578 and
// so 30517.6 MB.
TEST(SessionSizeText, OneDecimalWithoutUnitsAboveMegabytes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"}, // a tie goes to the even digit
        {1536, "1.5 KB"},
        {1'048'575, "1024.0 KB"},
        {1'048'576, "1.0 MB"},
        {134'217'728, "128.0 MB"},
        {32'000'000'000ULL, "30517.6 MB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(session_size_text(bytes), text) << bytes;
    }
}

TEST(SessionSize, TheLimitNamesOneHundredTwentyEightMegabytes) {
    // The text and its final line feed together.
    EXPECT_TRUE(check_session_text_size(134'217'727));
    EXPECT_EQ(check_session_text_size(134'217'728).error(),
              "생성할 세션이 허용 크기 128.0 MB를 초과했습니다.");

    TempDir dir;
    const fs::path big = dir / "big.json";
    write_text(big, "");
    // The file is one byte over the limit, so it is refused by its size before it is read.
    fs::resize_file(big, 134'217'729); // sparse
    EXPECT_EQ(error_of(load_scan_session(big)), "세션 파일이 허용 크기 128.0 MB를 초과했습니다.");
    // At the limit the file is read and refused by the reader instead.
    fs::resize_file(big, 134'217'728);
    // A file at the limit is read. Its zero bytes are not JSON, so the error starts with the JSON
    // error prefix.
    EXPECT_EQ(error_of(load_scan_session(big)).rfind("세션 JSON 오류: ", 0), 0u);
}

TEST(ParseSessionDocument, RefusesWhatIsNotOneWellFormedDocument) {
    const std::string body =
        R"("schema":"s","product_version":"v","saved_at_unix_seconds":1,"image_path":"/i",)"
        R"("image_bytes":2,"image_modified_unix_millis":3,"image_sample_sha256":"a",)"
        R"("scan_capacity":4,"scan_sha256":"b","candidate_count":0,"selected_ids":["x"],)"
        R"("filter_text":"f")";
    const std::string good = "{" + body + R"(,"scans":[]})";
    ASSERT_TRUE(parse_session_document(good)) << parse_session_document(good).error();
    // The same twelve values in array form, without scans; the array form must have thirteen
    // elements.
    const std::string array12 = R"(["s","v",1,"/i",2,3,"a",4,"b",0,["x"],"f"])";
    // 200 nested arrays go beyond the reader's nesting limit, whether they sit in scans or in an
    // unknown member.
    const std::string deep = std::string(200, '[') + std::string(200, ']');

    // Each input is paired with the expected prefix of its error, and an empty prefix means the
    // input must parse. The cases cover a repeated field, a missing field, trailing text, a wrong
    // array length, a negative, fractional or over-64-bit number, a wrong type, nesting depth,
    // invalid UTF-8 and NUL bytes.
    const std::pair<std::string, std::string> cases[] = {
        {good + " \n\t\r", ""},
        {R"(["s","v",1,"/i",2,3,"a",4,"b",0,["x"],"f",{"k":[1]}])", ""},
        {"{" + body + R"(,"scans":[],"schema":"t"})", "duplicate field `schema`"},
        {"{" + body + "}", "missing field `scans`"},
        {good + "{}", "trailing characters at line 1 column "},
        {good + "\n\n  x", "trailing characters at line 3 column 3"},
        {array12, "invalid length 12, expected struct ScanSessionDocument with 13 elements"},
        {R"(["s","v",1,"/i",2,3,"a",4,"b",0,["x"],"f",[],0])", "trailing characters"},
        {"{" + body + R"(,"scans":[],"image_bytes":-1})", "duplicate field `image_bytes`"},
        {std::regex_replace(good, std::regex("\"image_bytes\":2"), "\"image_bytes\":-1"),
         "invalid type for `image_bytes`: expected a non-negative integer within 64 bits"},
        {std::regex_replace(good, std::regex("\"image_bytes\":2"), "\"image_bytes\":2.0"),
         "invalid type for `image_bytes`: expected a non-negative integer within 64 bits"},
        {std::regex_replace(good, std::regex("\"image_bytes\":2"),
                            "\"image_bytes\":18446744073709551616"),
         "invalid type for `image_bytes`: expected a non-negative integer within 64 bits"},
        {std::regex_replace(good, std::regex("\"schema\":\"s\""), "\"schema\":null"),
         "invalid type for `schema`: expected a string"},
        {std::regex_replace(good, std::regex("\\[\"x\"\\]"), "[\"x\",7]"),
         "invalid type for `selected_ids`: expected an array of strings"},
        {std::regex_replace(good, std::regex("\\[\"x\"\\]"), "\"x\""),
         "invalid type for `selected_ids`: expected an array of strings"},
        {std::regex_replace(good, std::regex("\"filter_text\":\"f\""), "\"filter_text\":[]"),
         "invalid type for `filter_text`: expected a string"},
        {"[]", "invalid length 0, expected struct ScanSessionDocument with 13 elements"},
        {"\"text\"", "invalid type: expected a scan session object"},
        {"{" + body + ",\"scans\":" + deep + "}", "recursion limit exceeded"},
        {"{\"other\":" + deep + "}", "recursion limit exceeded"},
        {"", "parse error at line 1, column 1"},
        {"{" + body + ",\"scans\":[\"\xff\"]}", "parse error at line 1, column "},
        // The library stops at a NUL byte; only white space may follow the value.
        {good + std::string("\0junk", 5),
         "trailing characters at line 1 column " + std::to_string(good.size() + 1)},
        {good + std::string(" \n \0", 4), "trailing characters at line 2 column 2"},
        {good.substr(0, 10) + std::string("\0", 1) + good.substr(10), "parse error at line 1"},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = parse_session_document(text);
        if (expected.empty()) {
            EXPECT_TRUE(parsed) << text << ": " << parsed.error();
        } else {
            ASSERT_FALSE(parsed) << text;
            // Only the prefix is compared, so column numbers can be left out of the expected text
            // where they do not matter.
            EXPECT_EQ(parsed.error().substr(0, expected.size()), expected) << text;
        }
    }
}

// A long token or path of a hostile file is quoted only in part.
TEST(LoadScanSession, ErrorsQuoteOnlyAShortPieceOfTheFile) {
    TempDir dir;
    std::string korean = "a"; // so that the cut falls inside a character
    // Over a million bytes, starting with one ASCII byte, so the cut in the quote falls between
    // the bytes of a syllable.
    while (korean.size() < 1'000'000)
        korean += "한";
    const std::string rest =
        R"(,"product_version":"v","saved_at_unix_seconds":1,"image_path":"/i",)"
        R"("image_bytes":2,"image_modified_unix_millis":3,"image_sample_sha256":"a",)"
        R"("scan_capacity":4,"scan_sha256":"b","candidate_count":0,"selected_ids":[],)"
        R"("filter_text":"","scans":[]})";
    // An unterminated string, a control byte, an unknown schema, and a long image path under a
    // valid schema. The last case carries the fingerprint of an empty scans array, so its load
    // gets as far as the image check.
    const std::string cases[] = {
        "{\"schema\":\"" + korean,                                  // unterminated
        "{\"schema\":\"" + std::string(1'000'000, 'z') + "\x01\"}", // a control byte
        "{\"schema\":\"" + korean + "\"" + rest,                    // another schema
        "{\"schema\":\"dizidividuduvo-scan-session-1\"" +
            std::regex_replace(std::regex_replace(rest, std::regex("/i"), "/" + korean),
                               std::regex("\"b\""),
                               "\"" + *json_value_fingerprint(nlohmann::json::array()) + "\""),
    };
    for (const std::string& text : cases) {
        write_text(dir / "s.json", text);
        const std::string error = error_of(load_scan_session(dir / "s.json"));
        // The error stays under 600 bytes, marks the cut with an ellipsis and remains valid UTF-8
        // after the cut.
        EXPECT_LT(error.size(), 600u) << error.substr(0, 200);
        EXPECT_NE(error.find("…"), std::string::npos) << error.substr(0, 200);
        EXPECT_TRUE(core::is_valid_utf8(error));
    }
}

#if !defined(_WIN32) && !defined(KESTREL_UNDER_ASAN)
// Hostile session files of many small elements, loaded in a child whose address space may grow
// by twice the file's size and a few megabytes: the load answers with a text, it is not killed.
TEST(LoadScanSession, SmallElementsFitTwiceTheFileSize) {
    // 16 MiB files, so twice the file size plus the 16 MiB allowance is a tight bound on the
    // memory the load may use.
    constexpr std::size_t file_bytes = 16u << 20;
    // Appends the element until one more would reach the size, then drops the last byte, which is
    // the comma each element ends with. For white space the tail supplies the final value 0.
    const auto repeated = [](std::string head, const std::string& element, std::string tail) {
        while (head.size() + element.size() + tail.size() < file_bytes)
            head += element;
        head.pop_back(); // the last comma
        return head + tail;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"empty scans", repeated(R"({"scans":[)", "{},", "]}")},
        {"numbers in scans", repeated(R"({"scans":[)", "0,", "]}")},
        {"empty strings in scans", repeated(R"({"scans":[)", "\"\",", "]}")},
        {"empty strings as ids", repeated(R"({"selected_ids":[)", "\"\",", "]}")},
        {"nested empty arrays", repeated(R"({"scans":[{"candidates":[)", "[],", "]}]}")},
        {"white space", repeated(R"({"scans":[)", " ,", "0]}")},
        {"keys out of order",
         [] {
             std::string text = R"({"scans":[{)";
             // Keys count down from 9,999,999, so every key comes after a larger one.
             for (std::uint32_t k = 9'999'999; text.size() < file_bytes - 20; --k) {
                 text += "\"" + std::to_string(k) + "\":0,";
             }
             text.pop_back();
             return text + "}]}";
         }()},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        write_text(dir / "s.json", text);
        const fs::path path = dir / "s.json";
        // The load runs in a child process whose address space may grow only by twice the text
        // plus 16 MiB over its current size.
        const test::BoundedRun run = test::run_bounded(
            [&] { return error_of(load_scan_session(path)); }, 120,
            [&] { return test::address_space_bytes() + 2 * text.size() + (16u << 20); });
        // The child must end normally and answer with a JSON error text rather than be killed.
        ASSERT_EQ(run.failure, "");
        const std::string& error = run.result;
        EXPECT_EQ(error.rfind("세션 JSON 오류: ", 0), 0u) << error;
    }
}
#endif

TEST(WriteSessionFile, CreatesNewAndEndsWithOneLineFeed) {
    TempDir dir;
    // The written text gets exactly one line feed added.
    ASSERT_TRUE(write_session_file(dir / "s.json", "{}"));
    EXPECT_EQ(read_text(dir / "s.json"), "{}\n");
    // An existing file is never replaced; the error text is the one File::create_new gives for
    // that path.
    EXPECT_EQ(write_session_file(dir / "s.json", "[]").error(),
              core::platform::File::create_new(dir / "s.json").error().text());
    EXPECT_EQ(read_text(dir / "s.json"), "{}\n");
    EXPECT_EQ(write_session_file(dir / "no" / "s.json", "{}").error(),
              "세션 저장 폴더가 없습니다: " + (dir / "no").string());
    // A missing folder, or a regular file used as a folder, gives the missing-folder text naming
    // the parent.
    EXPECT_EQ(write_session_file(dir / "s.json" / "t.json", "{}").error(),
              "세션 저장 폴더가 없습니다: " + (dir / "s.json").string());
}

TEST(UnixMillisOf, WholeMillisecondsWithinSixtyFourBits) {
    // Seconds times 1000 plus whole milliseconds from the nanoseconds, truncated. For example, 1 s
    // and 999,999,999 ns give 1999. 18,446,744,073,709,551 s and 615 ms is the largest 64-bit
    // value; one millisecond more is out of range, and a negative time is refused.
    const std::pair<FileTime, std::string> cases[] = {
        {{0, 0}, "0"},
        {{1, 999'999'999}, "1999"},
        {{1'700'000'000, 123'456'789}, "1700000000123"},
        {{18'446'744'073'709'551, 615'000'000}, "18446744073709551615"},
        {{18'446'744'073'709'551, 616'000'000}, "파일 수정 시간이 범위를 초과했습니다."},
        {{INT64_MAX, 0}, "파일 수정 시간이 범위를 초과했습니다."},
        {{-1, 999'999'999}, "second time provided was later than self"},
    };
    for (const auto& [time, expected] : cases) {
        const auto got = unix_millis_of(time);
        EXPECT_EQ(got ? std::to_string(*got) : got.error(), expected) << time.seconds;
    }
}

TEST(ImageSampleFingerprint, LengthThenPositionedSamples) {
    TempDir dir;
    const auto expected = [](std::uint64_t length, const std::vector<std::uint64_t>& positions,
                             const std::vector<std::uint8_t>& bytes) {
        // Encodes a 64-bit value as eight bytes, least significant first.
        const auto le = [](std::uint64_t v) {
            std::string out(8, '\0');
            for (int i = 0; i < 8; ++i) {
                out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
            }
            return out;
        };
        // The hashed input is the length, then for each position its offset and min(length,
        // 65,536) bytes from there. For example, 65,539 bytes give four samples at offsets 0, 1, 2
        // and 3.
        const std::uint64_t sample = std::min<std::uint64_t>(length, 65'536);
        std::string fed = le(length);
        for (const std::uint64_t p : positions) {
            fed += le(p);
            fed.append(reinterpret_cast<const char*>(bytes.data() + p), sample);
        }
        return core::platform::sha256_hex(fed);
    };
    const std::pair<std::uint64_t, std::vector<std::uint64_t>> cases[] = {
        {0, {0}},
        {100, {0}},
        {65'536, {0}},
        {65'539, {0, 1, 2, 3}},
        {262'144, {0, 49'152, 98'304, 147'456, 196'608}},
    };
    for (const auto& [length, positions] : cases) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // A byte pattern that differs with the offset, so a sample taken from the wrong
            // position changes the digest.
            bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
        }
        const fs::path p = dir / ("f" + std::to_string(length));
        test::write_file(p, bytes);
        const auto got = image_sample_fingerprint(p, length);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, expected(length, positions, bytes)) << length;
    }
    // A file shorter than the length handed in.
    EXPECT_EQ(image_sample_fingerprint(dir / "f100", 101).error(), "failed to fill whole buffer");
}

TEST(JsonValueFingerprint, CompactTextWithMinimalEscapes) {
    const nlohmann::json value = {{"z", {1, -2, true, nullptr}},
                                  {"a", "q\"b\\s/\b\t\n\f\r\x01\x1f한"},
                                  {"m", 18446744073709551615ULL}};
    const std::string compact = "{\"a\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f한\","
                                "\"m\":18446744073709551615,\"z\":[1,-2,true,null]}";
    EXPECT_EQ(json_value_fingerprint(value).value(), core::platform::sha256_hex(compact));
}

TEST(SamePathText, AsciiCaseOnly) {
    // Only ASCII letters compare case-insensitively. Ä and ä differ, and so do [ and {, which are
    // not letters even though they differ by the same bit as upper and lower case.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/a/Card.IMG", "/a/card.img", true},
        {"/a/card.img", "/a/card.img2", false},
        {"/a/사진.img", "/a/사진.IMG", true},
        {"/a/사진.img", "/a/사잔.img", false},
        {"/a/\xc3\x84.img", "/a/\xc3\xa4.img", false}, // Ä and ä
        {"/a/[.img", "/a/{.img", false},
    };
    for (const auto& [a, b, same] : cases) {
        EXPECT_EQ(same_path_text(a, b), same) << a << " " << b;
    }
}

TEST(AbsolutePath, JoinsOnlyRelativePaths) {
#ifdef _WIN32
    EXPECT_EQ(absolute_path("C:\\x\\..\\y").value(), fs::path("C:\\x\\..\\y"));
#else
    // An absolute path comes back unchanged, with its .. segment left in place.
    EXPECT_EQ(absolute_path("/x/../y").value(), fs::path("/x/../y"));
#endif
    // A relative path is joined to the current directory as it is, with the leading dot kept.
    EXPECT_EQ(absolute_path("./s.json").value(), fs::current_path() / "./s.json");
}

} // namespace
} // namespace kestrel::app
