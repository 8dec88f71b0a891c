/*
 * Tests for run_imaging_job, which copies a source drive into an image file, keeps a
 * usb.img.partial.json checkpoint beside it so a later run can resume, and writes a manifest with
 * the SHA-256 when the copy is whole. Most tests use Machine, a StickMachine whose SimulatedOs
 * stands in for the drive and the destination disk. The tests change things mid-run through
 * after_reads hooks or the progress callback, then check the error text, the image, the checkpoint
 * and the manifest. A finished run still leaves its checkpoint; the test must pass the Directory
 * handed back through the last argument to remove_finished_checkpoint to delete it. Tests outside
 * Windows also use a loop device, the command-line program and a forked child that exits while a
 * worker is still running.
 */
#include "jobs/imaging_job.hpp"
#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/sha256.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/held_by_another_run.hpp"
#include "support/simulated_os.hpp"
#include "support/stick_machine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_cut.hpp"
#include "workers.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <set>

#ifndef _WIN32
#include "kestrel/core/platform/linux_os.hpp"
#include "support/loop_stick.hpp"
#include "support/shell_tool.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#endif

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using test::SimulatedDisk;
using test::SimulatedOs;

// Drive numbers and letter come from StickMachine: kStick is the source's disk and kOtherDisk is a
// different one, and place() puts a folder on either.
constexpr std::uint32_t kStick = test::StickMachine::stick;
constexpr std::uint32_t kOtherDisk = test::StickMachine::other_disk;
constexpr char kStickLetter = test::StickMachine::stick_letter;
// One chunk. The progress sequences below advance in steps of this size.
constexpr std::uint64_t kMiB = 1048576;
// The exact refusal text the job gives when the destination folder lies on the source's physical
// disk.
const std::string kSameDisk = "원본 장치와 같은 물리 디스크에는 이미지를 저장할 수 없습니다.";

struct Machine : test::StickMachine {
    using StickMachine::StickMachine;

    // Probes the letter through the simulated OS on each call, so the identity reflects the
    // machine as it stands at that moment.
    core::ExternalDrive drive() {
        core::ExternalDrive d;
        d.identity = core::probe_drive_letter(os, kStickLetter).value();
        d.drive_letter = kStickLetter;
        return d;
    }
};

// Records every done value the job reports and can ask it to cancel.
struct Progress {
    std::vector<std::uint64_t> done;
    // Zero-based call index: with cancel_from = 2, the first two calls return false and the third
    // and every later call return true.
    std::optional<std::size_t> cancel_from; // calls from this one on return true

    core::ProgressCallback callback() {
        // Captures this, so the Progress must outlive the run. A temporary Progress{} inside the
        // call's full expression lasts long enough.
        return [this](std::uint64_t d, std::uint64_t) {
            done.push_back(d);
            return cancel_from && done.size() > *cancel_from;
        };
    }
};

// Turns success into "ok", so a single EXPECT_EQ on text also prints the error when a run fails.
std::string text_of(const Result<ImagingOutcome, std::string>& r) {
    return r ? "ok" : r.error();
}

// Hex SHA-256 of the expected bytes, compared with the manifest's sha256 and the outcome's.
std::string sha_of(const std::vector<std::uint8_t>& bytes) {
    return core::platform::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string file_text(const fs::path& p) {
    const auto bytes = test::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// The length the checkpoint beside usb.img in `folder` describes; 0 when there is none.
std::uint64_t whole_checkpoint_length(const fs::path& folder) {
    // A load failure and an absent checkpoint both give 0, so callers cannot tell them apart.
    const auto loaded = core::load_image_checkpoint(folder / "usb.img.partial.json", 1);
    return loaded && *loaded ? (*loaded)->bytes_written : 0;
}

// A whole run: exact progress sequence, image bytes, manifest text and outcome. A second run on
// the same name is then refused.
TEST(ImagingJob, FinishedRunLeavesTheImageAndItsManifestOnly) {
    test::TempDir dir;
    // 2 MiB + 4096 bytes makes a short last chunk after two full ones.
    Machine m(test::pattern_bytes(2 * kMiB + 4096), dir.path());
    test::write_file(dir / "usb.img.manifest.json", {'o', 'l', 'd'}); // a stale one is replaced
    Progress progress;
    std::shared_ptr<core::platform::Directory> folder;
    // folder receives the directory the job held. The checkpoint can only be removed through it.
    const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", progress.callback(), &folder);
    ASSERT_TRUE(r) << r.error();

    // For 2 MiB + 4096 the expected list is 0, 0, 1 MiB, 1 MiB, 2 MiB, 2 MiB, cap: each full-chunk
    // mark is reported twice, and the end once.
    const std::uint64_t cap = m.data.size();
    EXPECT_EQ(progress.done,
              (std::vector<std::uint64_t>{0, 0, kMiB, kMiB, 2 * kMiB, 2 * kMiB, cap}));
    EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
    // The checkpoint goes only once the finished message is out (remove_finished_checkpoint).
    EXPECT_EQ(whole_checkpoint_length(dir.path()), cap);
    // The Directory must be handed back whenever the run succeeds, or the checkpoint could not be
    // cleared.
    ASSERT_TRUE(folder);
    ASSERT_TRUE(remove_finished_checkpoint(*folder, dir / "usb.img"));
    EXPECT_FALSE(fs::exists(dir / "usb.img.partial.json"));
    // Manifest text is matched byte for byte: two-space indent, this field order, no trailing
    // newline, resumed_from 0 for a fresh run and an empty read_errors list.
    EXPECT_EQ(file_text(dir / "usb.img.manifest.json"), "{\n"
                                                        "  \"source_capacity\": " +
                                                            std::to_string(cap) +
                                                            ",\n"
                                                            "  \"bytes_written\": " +
                                                            std::to_string(cap) +
                                                            ",\n"
                                                            "  \"resumed_from\": 0,\n"
                                                            "  \"sha256\": \"" +
                                                            sha_of(m.data) +
                                                            "\",\n"
                                                            "  \"complete\": true,\n"
                                                            "  \"read_errors\": []\n"
                                                            "}");
    // The outcome repeats the manifest: paths, digest, both lengths equal to cap, and zeros,
    // including resumed_from.
    EXPECT_EQ(*r, (ImagingOutcome{dir / "usb.img", dir / "usb.img.manifest.json", sha_of(m.data),
                                  cap, cap, 0, 0}));
    // Every handle the job opened on the simulated OS is closed again on success.
    EXPECT_EQ(m.os.open_handles(), 0U);

    // Imaging to the finished file again: a non-empty image without checkpoint.
    EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", progress.callback())),
              "partial image exists but its checkpoint is missing: " +
                  core::platform::path_text(dir / "usb.img.partial.json"));
}

#ifndef _WIN32
// The output folder swapped for a link to a folder on the source mid-run: the manifest and
// every checkpoint stay in the folder the job held, or the job fails; none lands on the source.
TEST(ImagingJob, ARunWritesOnlyIntoTheFolderItHeld) {
    test::TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "stick");
    // 4 MiB gives four chunks, so the swap after the first read leaves three more reads to watch.
    Machine m(test::pattern_bytes(4 * kMiB), dir.path());
    // The stick folder sits on the source's disk with 1 GiB free, so space is never the reason for
    // a failure.
    m.place(dir / "stick", kStick, 1 << 30);
    std::set<std::string> on_source;
    // Collects every name found in the source folder. Any entry at all counts as a write onto the
    // source.
    const auto look = [&](SimulatedOs&) {
        for (const auto& entry : fs::directory_iterator(dir / "stick")) {
            on_source.insert(entry.path().filename().string());
        }
    };
    // After the first read, the real output folder moves to out.moved and out becomes a directory
    // link into the source folder.
    m.os.after_reads(1, [&](SimulatedOs& os) {
        fs::rename(dir / "out", dir / "out.moved");
        fs::create_directory_symlink(dir / "stick", dir / "out");
        look(os);
    });
    // Looks again after reads 2 to 4, so a file created and then removed during the run is still
    // caught.
    for (std::uint64_t n = 2; n <= 4; ++n) {
        m.os.after_reads(n, look);
    }
    std::shared_ptr<core::platform::Directory> folder;
    const auto r =
        run_imaging_job(m.os, m.drive(), dir / "out" / "usb.img", Progress{}.callback(), &folder);
    // Success and failure are both allowed. The only rule is that nothing lands on the source, and
    // on success the whole result sits in the moved folder.
    if (r) {
        ASSERT_TRUE(folder);
        ASSERT_TRUE(remove_finished_checkpoint(*folder, dir / "out" / "usb.img"));
    }
    look(m.os);
    EXPECT_EQ(on_source, std::set<std::string>{});
    if (r) {
        EXPECT_EQ(test::read_file(dir / "out.moved" / "usb.img"), m.data);
        EXPECT_NE(file_text(dir / "out.moved" / "usb.img.manifest.json")
                      .find("\"sha256\": \"" + sha_of(m.data) + "\""),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "out.moved" / "usb.img.partial.json"));
    }
}
#endif

#ifndef _WIN32
// Another process moving the image or its folder away, or putting another file or a link to a
// file on the source under its name, during the run: the job fails, writes no manifest anywhere
// and removes nothing, its checkpoint included.
TEST(ImagingJob, AnImageMovedOrReplacedDuringTheRunGetsNoManifest) {
    struct Case {
        std::string name;
        std::function<void(const test::TempDir&)> meanwhile;
        // at_name is read back through the path the job was given. image_at is where the full
        // image must be found. held is the folder whose checkpoint must describe the whole source.
        std::string at_name; // read through the image's name afterwards; empty: nothing there
        fs::path image_at;   // where the whole image lies afterwards, in `dir`; empty: nowhere
        fs::path held;       // the folder the job held, in `dir`: its checkpoint lies there
    };
    // Moves the folder with the image and its checkpoint inside, then leaves an empty folder under
    // the old name.
    const auto move_folder = [](const test::TempDir& d) {
        fs::rename(d / "out", d / "out.moved");
        fs::create_directory(d / "out");
    };
    const Case cases[] = {
        {"replaced by another file",
         [](const test::TempDir& d) {
             test::write_text(d / "foreign", "foreign");
             fs::rename(d / "foreign", d / "out" / "usb.img");
         },
         "foreign",
         {},
         "out"},
        {"replaced by a link to a file on the source",
         [](const test::TempDir& d) {
             fs::remove(d / "out" / "usb.img");
             // The link points at a file on the source, so writing through it would alter
             // photo.jpg. The last check of each case confirms it stays "photo".
             fs::create_symlink(d / "stick" / "photo.jpg", d / "out" / "usb.img");
         },
         "photo",
         {},
         "out"},
        {"renamed away",
         [](const test::TempDir& d) {
             fs::rename(d / "out" / "usb.img", d / "out" / "usb.img.moved");
         },
         "", "out/usb.img.moved", "out"},
        {"its folder renamed away, a new empty one in its place", move_folder, "",
         "out.moved/usb.img", "out.moved"},
        {"its folder renamed away, another file under the name",
         [&](const test::TempDir& d) {
             move_folder(d);
             test::write_text(d / "out" / "usb.img", "foreign");
         },
         "foreign", "out.moved/usb.img", "out.moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "stick");
        test::write_text(dir / "stick" / "photo.jpg", "photo");
        Machine m(test::pattern_bytes(4 * kMiB), dir.path());
        m.place(dir / "stick", kStick, 1 << 30);
        // The change happens at the third progress call, after the first chunk is on disk.
        std::size_t ticks = 0;
        const auto r = run_imaging_job(m.os, m.drive(), dir / "out" / "usb.img",
                                       [&](std::uint64_t, std::uint64_t) {
                                           if (++ticks == 3) {
                                               c.meanwhile(dir);
                                           }
                                           return false;
                                       });
        // More than three calls: the job did not stop at the change. It wrote on through its held
        // handle and only fails at the end, when it checks the name.
        ASSERT_GT(ticks, 3U);
        EXPECT_EQ(text_of(r), "이미지 출력 파일이 작업 중에 옮겨지거나 바뀌었습니다: " +
                                  core::platform::path_text(dir / "out" / "usb.img"));
        for (const char* folder : {"out", "out.moved"}) {
            // symlink_status also catches a dangling link left at the manifest's name, in either
            // folder.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / folder / "usb.img.manifest.json")));
        }
        // The full source length in the held folder's checkpoint shows every chunk was written.
        // When the folder is moved, its checkpoint moves with it.
        EXPECT_EQ(whole_checkpoint_length(dir / c.held), m.data.size());
        if (c.at_name.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "usb.img")));
        } else {
            EXPECT_EQ(test::read_text(dir / "out" / "usb.img"), c.at_name);
        }
        if (!c.image_at.empty()) {
            // The image the job wrote is intact wherever it went. Nothing was deleted by the
            // failing job.
            EXPECT_EQ(test::read_file(dir / c.image_at), m.data);
        }
        EXPECT_EQ(test::read_text(dir / "stick" / "photo.jpg"), "photo");
    }
}

// Another process cutting the image short or to nothing, or extending it, between two chunks: the
// job stops before its next write, which would grow a cut image back over the hole, writes no
// manifest and keeps its checkpoint.
TEST(ImagingJob, AnImageCutOrExtendedDuringTheRunGetsNoManifest) {
    // Three cases: cut to one 4096-byte block, cut to zero, and extended past the 4 MiB source to
    // 5 MiB.
    for (const std::uint64_t length : {std::uint64_t{4096}, std::uint64_t{0}, 5 * kMiB}) {
        SCOPED_TRACE(length);
        test::TempDir dir;
        Machine m(test::pattern_bytes(4 * kMiB), dir.path());
        std::size_t ticks = 0;
        const auto r =
            run_imaging_job(m.os, m.drive(), dir / "usb.img", [&](std::uint64_t, std::uint64_t) {
                // Resizing through the path changes the same file the job holds, unlike the
                // renames above.
                if (++ticks == 3) { // the first chunk written
                    fs::resize_file(dir / "usb.img", length);
                }
                return false;
            });
        EXPECT_EQ(text_of(r), "이미지 출력 파일이 작업 중에 다른 프로그램에 의해 변경되었습니다: " +
                                  core::platform::path_text(dir / "usb.img"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "usb.img.manifest.json")));
        // Only the first chunk, written before the resize, is claimed.
        EXPECT_EQ(whole_checkpoint_length(dir.path()), kMiB);
        // The size is still exactly what the resize left, so the job wrote nothing more after it.
        EXPECT_EQ(fs::file_size(dir / "usb.img"), length);
    }
}

// Another process cutting or extending the image in the instant before a chunk is written: the
// chunk goes to the image's end as it stands, never back over a hole of zeros, and the job writes
// no manifest for it.
TEST(ImagingJob, AnImageCutAsAChunkIsWrittenGetsNoManifest) {
    // The size the file is cut or grown to just before the job's write, here up to 10 MiB.
    for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{4096}, 10 * kMiB}) {
        SCOPED_TRACE(length);
        test::TempDir dir;
        Machine m(test::pattern_bytes(4 * kMiB), dir.path());
        // The cut is armed for a write to this exact path string, hence the canonical form. The
        // argument 2 together with the checkpoint of one chunk shows it fires on the second
        // chunk's write.
        test::arm_write_cut(fs::canonical(dir.path()).string() + "/usb.img", test::CutAt::Write, 2,
                            length);
        const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img",
                                       [](std::uint64_t, std::uint64_t) { return false; });
        // Confirms the cut fired exactly once, so the run really met it.
        ASSERT_EQ(test::disarm_write_cut(), 1U);
        EXPECT_EQ(text_of(r), "이미지 출력 파일이 작업 중에 다른 프로그램에 의해 변경되었습니다: " +
                                  core::platform::path_text(dir / "usb.img"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "usb.img.manifest.json")));
        EXPECT_EQ(whole_checkpoint_length(dir.path()), kMiB);
        // With the 4096 cut the file ends at 4096 + 1 MiB: the second chunk went to the end as it
        // stood, not back to offset 1 MiB.
        EXPECT_EQ(fs::file_size(dir / "usb.img"), length + kMiB);
    }
}
#endif

// A checkpoint larger than any the engine writes is refused before it is read.
TEST(ImagingJob, ACheckpointLargerThanTheLimitIsRefusedUnread) {
    // 64 MiB + 1 is one byte over the 67108864-byte limit in the message. 3 GiB is far past it and
    // also past 32-bit sizes.
    for (const std::uint64_t length : {64 * kMiB + 1, std::uint64_t{3} << 30}) {
        SCOPED_TRACE(length);
        test::TempDir dir;
        Machine m(test::pattern_bytes(8192), dir.path());
        test::write_file(dir / "usb.img", std::vector<std::uint8_t>(4096));
        // resize_file grows the empty file to the length, so its content is zeros and is never
        // valid JSON anyway. Only the size check can refuse it.
        test::write_file(dir / "usb.img.partial.json", {});
        fs::resize_file(dir / "usb.img.partial.json", length);
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", {})),
                  "image checkpoint is larger than the limit of 67108864 bytes: " +
                      core::platform::path_text(dir / "usb.img.partial.json"));
        // No read of the drive and an unchanged image show the refusal comes before anything is
        // opened or written.
        EXPECT_EQ(m.os.reads(), 0U);
        EXPECT_EQ(fs::file_size(dir / "usb.img"), 4096U);
    }
}
// Cancelling at different points keeps whole chunks only, and a second run on the same drive
// resumes from there to a complete image.
TEST(ImagingJob, CancelKeepsThePartialImageAndTheSameDriveResumesIt) {
    // Each chunk makes two progress calls, so cancelling at calls 0, 2 and 4 keeps 0, 1 and 2 MiB.
    for (const std::size_t cancel_from : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
        SCOPED_TRACE(cancel_from);
        test::TempDir dir;
        Machine m(test::pattern_bytes(3 * kMiB + 512), dir.path());
        Progress cancelling;
        cancelling.cancel_from = cancel_from;
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", cancelling.callback())),
                  "operation cancelled");
        ASSERT_TRUE(fs::exists(dir / "usb.img"));
        ASSERT_TRUE(fs::exists(dir / "usb.img.partial.json"));
        const std::uint64_t kept = fs::file_size(dir / "usb.img");
        // Worked example: cancel_from 4 gives 4 / 2 * 1 MiB = 2 MiB kept.
        EXPECT_EQ(kept, cancel_from / 2 * kMiB);
        EXPECT_FALSE(fs::exists(dir / "usb.img.manifest.json"));

        Progress resuming;
        const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", resuming.callback());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->resumed_from, kept);
        EXPECT_EQ(r->sha256, sha_of(m.data));
        // The resuming run's first report is the kept length, not zero.
        EXPECT_EQ(resuming.done.front(), kept);
        EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
        EXPECT_EQ(whole_checkpoint_length(dir.path()), m.data.size());
    }
}

// The imaging worker: manifest, finished message, and only then the checkpoint removed. When the
// message cannot go out (the window has closed), the checkpoint stays, and the next run reports
// the finished image from it without reading the drive again.
TEST(ImagingJob, TheCheckpointGoesOnlyAfterTheFinishedMessage) {
    // Runs the worker once with its receiver alive and once with it dropped before the job starts.
    for (const bool window_open : {true, false}) {
        SCOPED_TRACE(window_open ? "window open" : "window closed");
        test::TempDir dir;
        Machine m(test::pattern_bytes(2 * kMiB + 512), dir.path());
        // Dropping the receiver stands for a closed window: the worker's finished message then has
        // nowhere to go.
        auto channel = WorkerChannel::make();
        std::optional<WorkerReceiver> receiver(std::move(channel.receiver));
        if (!window_open) {
            receiver.reset();
        }
        // Aliasing constructor with an empty owner: a non-owning shared_ptr to the stack machine's
        // OS, so nothing deletes it.
        const std::shared_ptr<core::OsInterface> os(std::shared_ptr<void>(), &m.os);
        // imaging_thread is called directly, so it has finished by the next line and no thread is
        // joined.
        imaging_thread(os, ImagingJob{channel.sender, m.drive(), dir / "usb.img",
                                      std::make_shared<std::atomic<bool>>(false)});
        EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
        EXPECT_TRUE(fs::exists(dir / "usb.img.manifest.json"));
        if (window_open) {
            std::optional<WorkerMessage> last;
            // Drains every message, because only the last one must be ImagingFinished.
            while (auto message = receiver->try_receive()) {
                last = std::move(message);
            }
            ASSERT_TRUE(last && std::holds_alternative<ImagingFinished>(*last));
            EXPECT_TRUE(std::get<ImagingFinished>(*last).result);
            EXPECT_FALSE(fs::exists(dir / "usb.img.partial.json"));
            continue;
        }
        EXPECT_EQ(whole_checkpoint_length(dir.path()), m.data.size());
        // Counts reads so far, so the next run can be shown to read nothing.
        const std::uint64_t reads = m.os.reads();
        Progress again;
        const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", again.callback());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(m.os.reads(), reads);
        EXPECT_EQ(r->resumed_from, m.data.size());
        EXPECT_EQ(r->sha256, sha_of(m.data));
        // A single report at the full length: the run went straight from the checkpoint to the
        // result.
        EXPECT_EQ(again.done, (std::vector<std::uint64_t>{m.data.size()}));
    }
}

TEST(ImagingJob, RefusalsBeforeTheDriveIsOpened) {
    const auto bytes = test::pattern_bytes(8192);
    // Each case sets up one reason for refusal. The loop checks its text and that the job touched
    // nothing.
    struct Case {
        std::string name;
        std::function<void(Machine&, const test::TempDir&)> setup;
        // With exact false only the start is compared, because the message ends with a path that
        // differs per run.
        std::string text; // a prefix; the whole text when it ends the case
        bool exact;
        fs::path output = "usb.img"; // in the test folder
    };
    const Case cases[] = {
        {"destination on the source's disk",
         [](Machine& m, const test::TempDir& d) { m.place(d.path(), kStick, 1 << 20); }, kSameDisk,
         true},
        {"partial image without checkpoint",
         [](Machine&, const test::TempDir& d) {
             test::write_file(d / "usb.img", std::vector<std::uint8_t>(4096));
         },
         "partial image exists but its checkpoint is missing: ", false},
        {"checkpoint with broken JSON",
         [](Machine&, const test::TempDir& d) {
             test::write_file(d / "usb.img", std::vector<std::uint8_t>(4096));
             // The JSON is cut off after the first field.
             std::ofstream(d / "usb.img.partial.json") << "{\"schema\": \"1.0\",";
         },
         "invalid image checkpoint: ", false},
        {"broken checkpoint beside an empty image",
         [](Machine&, const test::TempDir& d) {
             // No image at all: a checkpoint that is a JSON array is still refused rather than
             // ignored.
             std::ofstream(d / "usb.img.partial.json") << "[]";
         },
         "invalid image checkpoint: ", false},
        {"folder as image",
         [](Machine&, const test::TempDir& d) { fs::create_directory(d / "usb.img"); },
         "이미지 출력 경로가 파일이 아닌 폴더입니다: ", false},
        {"one byte short",
         [](Machine& m, const test::TempDir& d) { m.place(d.path(), kOtherDisk, 8191); },
         "저장 공간 부족 · 사용 가능 8.0 KB · 추가 필요 8.0 KB", true},
        {"folder in the manifest's place",
         [](Machine&, const test::TempDir& d) {
             fs::create_directory(d / "usb.img.manifest.json");
         },
         "이미지 매니페스트 경로가 일반 파일이 아닙니다: ", false},
        {"missing folder", [](Machine&, const test::TempDir&) {},
         "이미지 출력 폴더가 없습니다: ", false, fs::path("gone") / "usb.img"},
#ifndef _WIN32
        {"link to a missing file",
         [](Machine&, const test::TempDir& d) { fs::create_symlink(d / "usb.bin", d / "usb.img"); },
         "이미지 출력 경로의 링크가 가리키는 파일이 없습니다: ", false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Machine m(bytes, dir.path());
        c.setup(m, dir);
        const bool had_image = fs::exists(dir / "usb.img");
        // The drive is probed before the handle count is taken, so the probe's own opens are not
        // charged to the job.
        const auto drive = m.drive();
        const std::size_t opened = m.os.handles_opened();
        const std::string text = text_of(run_imaging_job(m.os, drive, dir.path() / c.output, {}));
        if (c.exact) {
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_EQ(text.substr(0, c.text.size()), c.text);
        }
        // No handle opened by the run itself means the drive was never opened.
        EXPECT_EQ(m.os.handles_opened(), opened);
        EXPECT_EQ(m.os.reads(), 0U);
        EXPECT_EQ(fs::exists(dir / "usb.img"), had_image);
        EXPECT_FALSE(fs::exists(dir / "usb.bin"));
        EXPECT_FALSE(fs::exists(dir / "gone"));
    }
}

// A run holds its image, under any name, so that another is refused at once.
TEST(ImagingJob, AnImageAnotherRunHoldsIsRefusedAtOnce) {
    test::TempDir dir;
    Machine m(test::pattern_bytes(8192), dir.path());
    // Under a link the same file has a second name. A run must be refused under either one.
    std::vector<std::string> names{"usb.img"};
#ifndef _WIN32
    fs::create_symlink(dir / "usb.img", dir / "alias.img");
    names.push_back("alias.img");
#endif
    {
        // Held for the rest of this block. An empty trouble() confirms the hold was taken.
        const test::HeldByAnotherRun held(dir / "usb.img");
        ASSERT_EQ(held.trouble(), "");
        for (const std::string& name : names) {
            EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / name, Progress{}.callback())),
                      "다른 이미징 작업 또는 다른 프로그램이 이 이미지 파일에 쓰고 있습니다: " +
                          core::platform::path_text(dir / name));
        }
        EXPECT_EQ(m.os.reads(), 0U);
        // A refused run also leaves no checkpoint behind.
        EXPECT_FALSE(fs::exists(dir / "usb.img.partial.json"));
    }
    // Once the hold is released, a run on the same file goes through.
    const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", Progress{}.callback());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
}

#ifndef _WIN32
// Each file beside the image is judged where it lies, not where the image's link leads.
TEST(ImagingJob, FilesBesideTheImageAreCheckedWhereTheyLie) {
    test::TempDir dir;
    Machine m(test::pattern_bytes(8192), dir.path());
    fs::create_directories(dir / "stick");
    fs::create_directories(dir / "other");
    m.place(dir / "stick", kStick, 1 << 20);
    test::write_file(dir / "other" / "usb.img", {});
    // The image's name in the source folder is a link to an empty file in a folder on the other
    // disk.
    fs::create_symlink(dir / "other" / "usb.img", dir / "stick" / "usb.img");
    EXPECT_EQ(
        text_of(run_imaging_job(m.os, m.drive(), dir / "stick" / "usb.img", Progress{}.callback())),
        kSameDisk);
    EXPECT_EQ(m.os.reads(), 0U);
    EXPECT_EQ(fs::file_size(dir / "other" / "usb.img"), 0U);
    // The link remains the only entry in the stick folder: no checkpoint or manifest was created
    // there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "stick"), fs::directory_iterator()), 1);
}

// A link at the manifest's name, to a file (here) or to the source drive's own device node
// (below): neither is written, whether the link stands there at the start or appears only when
// the run ends.
TEST(ImagingJob, AManifestLinkIsNeverWrittenThrough) {
    const auto keep = std::vector<std::uint8_t>{'k', 'e', 'e', 'p'};
    test::TempDir dir;
    test::write_file(dir / "victim", keep);
    Machine m(test::pattern_bytes(8192), dir.path());
    // The manifest's name is a link to a plain file that must keep its content.
    fs::create_symlink(dir / "victim", dir / "usb.img.manifest.json");
    std::shared_ptr<core::platform::Directory> folder;
    const auto r =
        run_imaging_job(m.os, m.drive(), dir / "usb.img", Progress{}.callback(), &folder);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "victim"), keep);
    // The link was replaced by a regular file rather than followed.
    EXPECT_FALSE(fs::is_symlink(dir / "usb.img.manifest.json"));
    EXPECT_NE(file_text(dir / "usb.img.manifest.json").find(sha_of(m.data)), std::string::npos);
    ASSERT_TRUE(folder && remove_finished_checkpoint(*folder, dir / "usb.img"));
    // victim, the image and the manifest remain: three entries once the checkpoint is removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}
#endif

TEST(ImagingJob, FreeSpaceCountsOnlyTheMissingPart) {
    // A 16 GiB drive: the space check ends the job before anything is read.
    {
        test::TempDir dir;
        // The fourth argument presents the source as 16 GiB though only 4096 bytes back it. Free
        // space is one byte less.
        Machine m(std::vector<std::uint8_t>(4096), dir.path(), (16ULL << 30) - 1,
                  std::int64_t{16} << 30);
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", {})),
                  "저장 공간 부족 · 사용 가능 16.0 GB · 추가 필요 16.0 GB");
        EXPECT_EQ(m.os.reads(), 0U);
    }
    // Exactly enough passes, also for the rest of a partial image.
    test::TempDir dir;
    const auto bytes = test::pattern_bytes(2 * kMiB);
    {
        // Exactly 2 MiB free for a 2 MiB source. Cancelling at call 2 leaves 1 MiB on disk.
        Machine m(bytes, dir.path(), 2 * kMiB);
        Progress cancelling;
        cancelling.cancel_from = 2;
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", cancelling.callback())),
                  "operation cancelled");
    }
    {
        // One byte short of the missing 1 MiB: 1048575 bytes show as 1024.0 KB available against
        // 1.0 MB needed.
        Machine m(bytes, dir.path(), kMiB - 1);
        EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", {})),
                  "저장 공간 부족 · 사용 가능 1024.0 KB · 추가 필요 1.0 MB");
    }
    // Exactly the missing 1 MiB free is enough, and the run resumes at 1 MiB.
    Machine m(bytes, dir.path(), kMiB);
    const auto r = run_imaging_job(m.os, m.drive(), dir / "usb.img", Progress{}.callback());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->resumed_from, kMiB);
    EXPECT_EQ(test::read_file(dir / "usb.img"), bytes);
}

TEST(ImagingJob, AnotherCardBehindTheSameReaderIsRefusedOnResume) {
    test::TempDir dir;
    {
        // The second pattern argument differs between the two cards, so their content differs
        // while everything else matches.
        Machine a(test::pattern_bytes(3 * kMiB, 1), dir.path());
        Progress cancelling;
        // Cancelling at call 4 keeps 2 MiB of card a.
        cancelling.cancel_from = 4;
        ASSERT_EQ(text_of(run_imaging_job(a.os, a.drive(), dir / "usb.img", cancelling.callback())),
                  "operation cancelled");
    }
    const auto before = test::read_file(dir / "usb.img");
    Machine b(test::pattern_bytes(3 * kMiB, 2), dir.path()); // same serial and size
    // Identity alone passes, so the refusal comes from comparing content read from the drive with
    // what the partial image already holds.
    EXPECT_EQ(text_of(run_imaging_job(b.os, b.drive(), dir / "usb.img", Progress{}.callback())),
              "checksum mismatch: drive content does not match the partial image; this is not "
              "the drive imaged before");
    // The refused resume leaves the image and the checkpoint exactly as they were.
    EXPECT_EQ(test::read_file(dir / "usb.img"), before);
    EXPECT_TRUE(fs::exists(dir / "usb.img.partial.json"));
}

// A card swapped in the reader during the run: the chunk read from it is never written, and
// the checkpoint claims only the first card's chunk.
TEST(ImagingJob, ACardSwappedDuringTheRunStopsIt) {
    test::TempDir dir;
    Machine m(test::pattern_bytes(3 * kMiB, 1), dir.path());
    m.os.after_reads(
        2, [](SimulatedOs& os) { os.change_medium(kStick, test::pattern_bytes(3 * kMiB, 2)); });
    EXPECT_EQ(text_of(run_imaging_job(m.os, m.drive(), dir / "usb.img", Progress{}.callback())),
              "device identity mismatch: media_change_count");
    // The first chunk passed the identity check and was written. The second was read from the new
    // card and dropped.
    EXPECT_EQ(whole_checkpoint_length(dir.path()), kMiB);
    EXPECT_EQ(test::read_file(dir / "usb.img"),
              std::vector<std::uint8_t>(m.data.begin(), m.data.begin() + kMiB));
    EXPECT_FALSE(fs::exists(dir / "usb.img.manifest.json"));
    // Handles are closed on this failure path too.
    EXPECT_EQ(m.os.open_handles(), 0U);
}

#ifndef _WIN32
TEST(ImagingJob, AManifestLinkToTheSourceDeviceNeverReachesIt) {
    test::TempDir dir;
    const auto bytes = test::pattern_bytes(2 * kMiB);
    std::string why;
    // Skips with the reason when no loop device can be set up here.
    const auto stick = test::attach_loop_stick(dir.path(), bytes, true, why);
    if (!stick)
        GTEST_SKIP() << why;
    ASSERT_TRUE(stick->tree_made);
    const test::LoopDevice* loop = &stick->loop;
    const fs::path& dev = stick->dev;
    core::platform::LinuxOs os(stick->sys, dev);
    const auto listing = core::list_external_drives(os);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->drives.size(), 1U);
    // Reads the device's first bytes.size() bytes back, to prove neither run wrote to it.
    const auto device_bytes = [&] {
        std::vector<std::uint8_t> out(bytes.size());
        std::ifstream(loop->path(), std::ios::binary)
            .read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        return out;
    };

    // There from the start: refused before the drive is opened.
    fs::create_directories(dir / "out");
    // The manifest's name links to the device node of the source stick inside the fixture dev
    // tree.
    fs::create_symlink(dev / "sdb", dir / "out" / "usb.img.manifest.json");
    EXPECT_EQ(text_of(run_imaging_job(os, listing->drives[0], dir / "out" / "usb.img",
                                      Progress{}.callback())),
              "이미지 매니페스트 경로가 일반 파일이 아닙니다: " +
                  core::platform::path_text(dir / "out" / "usb.img.manifest.json"));
    // The refusal comes before the image is even created.
    EXPECT_FALSE(fs::exists(dir / "out" / "usb.img"));
    EXPECT_EQ(device_bytes(), bytes);

    // Put there as the run ends: the link is replaced.
    const auto r = run_imaging_job(
        os, listing->drives[0], dir / "out" / "plain.img",
        [&](std::uint64_t done, std::uint64_t total) {
            // The last progress report, when done equals total, comes before the manifest is
            // written, so the link is in place by then.
            if (done == total) {
                fs::create_symlink(loop->path(), dir / "out" / "plain.img.manifest.json");
            }
            return false;
        });
    ASSERT_TRUE(r) << r.error();
    // The manifest is a regular file and the device still holds its original bytes.
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "plain.img.manifest.json"));
    EXPECT_EQ(device_bytes(), bytes);
    EXPECT_EQ(test::read_file(dir / "out" / "plain.img"), bytes);
}

// A close waits only so long for the worker; one still running as the program ends reads only
// what it owns, never objects that static destruction has torn down. The test runs itself again
// as a child that ends with the worker held inside a path lookup.
namespace exit_child {
// Handshake between the worker, the main thread and the atexit handler. Each side waits for a
// number before going on.
std::atomic<int> stage{0}; // 1: worker stalled, 2: released, 3: worker done
int result_fd = -1;

// Forwards every call to the simulated OS, except the two physical-drive lookups, which stall the
// worker until the atexit handler releases it.
class StallingOs final : public core::OsInterface {
  public:
    explicit StallingOs(SimulatedOs& inner) : inner_(inner) {}
    Result<std::uint32_t, core::OsErrorCode> get_logical_drives() override {
        return inner_.get_logical_drives();
    }
    Result<void, core::OsErrorCode> get_volume_information(std::u16string_view root,
                                                           std::span<char16_t> name,
                                                           std::span<char16_t> fs) override {
        return inner_.get_volume_information(root, name, fs);
    }
    Result<std::uint32_t, core::OsErrorCode>
    get_system_windows_directory(std::span<char16_t> buffer) override {
        return inner_.get_system_windows_directory(buffer);
    }
    Result<core::RawHandle, core::OsErrorCode>
    create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                std::uint32_t disposition, std::uint32_t flags) override {
        return inner_.create_file(path, access, share, disposition, flags);
    }
    Result<std::uint32_t, core::OsErrorCode>
    device_io_control(core::RawHandle handle, std::uint32_t code, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out) override {
        return inner_.device_io_control(handle, code, in, out);
    }
    Result<void, core::OsErrorCode> set_file_pointer_ex(core::RawHandle handle,
                                                        std::int64_t distance,
                                                        std::uint32_t method) override {
        return inner_.set_file_pointer_ex(handle, distance, method);
    }
    Result<std::uint32_t, core::OsErrorCode> read_file(core::RawHandle handle,
                                                       std::span<std::uint8_t> buffer) override {
        return inner_.read_file(handle, buffer);
    }
    void read_ahead(core::RawHandle handle, std::uint64_t offset, std::uint64_t length) override {
        inner_.read_ahead(handle, offset, length);
    }
    void close_handle(core::RawHandle handle) override { inner_.close_handle(handle); }
    Result<void, core::OsErrorCode> get_volume_path_name(std::u16string_view path,
                                                         std::span<char16_t> root) override {
        return inner_.get_volume_path_name(path, root);
    }
    Result<core::DiskFreeSpace, core::OsErrorCode>
    get_disk_free_space(std::u16string_view root) override {
        return inner_.get_disk_free_space(root);
    }
    Result<std::uint32_t, core::OsErrorCode>
    physical_drive_number_of_path(std::u16string_view path) override {
        // Announces the stall, then spins until stage reaches 2, which only the atexit handler
        // sets.
        stage = 1;
        while (stage < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return inner_.physical_drive_number_of_path(path);
    }
    Result<std::uint32_t, core::OsErrorCode>
    physical_drive_number_of_file(core::RawHandle file) override {
        stage = 1;
        while (stage < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return inner_.physical_drive_number_of_file(file);
    }

  private:
    SimulatedOs& inner_;
};

// Allocated with new and never deleted, so static destruction cannot tear down what the worker
// still uses.
Machine* machine = nullptr; // never freed: the worker outlives main
StallingOs* stalling = nullptr;
core::ExternalDrive* drive = nullptr;
} // namespace exit_child

TEST(ImagingJob, AWorkerStillRunningAtExitReadsOnlyWhatItOwns) {
    // Set only in the forked child. The parent process takes the branch below instead.
    const char* folder = std::getenv("KESTREL_IMAGING_EXIT_CHILD");
    if (folder != nullptr) {
        // Registered before anything the job makes, so it runs after their destruction.
        std::atexit([] {
            exit_child::stage = 2;
            for (int i = 0; i < 10000 && exit_child::stage < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        exit_child::machine = new Machine(test::pattern_bytes(8192), folder);
        exit_child::machine->place(folder, kStick, 1 << 20);
        exit_child::stalling = new exit_child::StallingOs(exit_child::machine->os);
        exit_child::drive = new core::ExternalDrive(exit_child::machine->drive());
        // A raw descriptor rather than a stream, so the worker can still report after the
        // library's objects are gone. O_CLOEXEC keeps it out of any exec.
        exit_child::result_fd = ::open((fs::path(folder) / "result.txt").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::thread([folder] {
            // An empty callback. The folder was placed on the stick's disk, so the job ends with
            // the same-disk refusal once its lookup is released.
            const auto r = run_imaging_job(*exit_child::stalling, *exit_child::drive,
                                           fs::path(folder) / "usb.img", {});
            const std::string text = r ? "ok" : r.error();
            (void)!::write(exit_child::result_fd, text.data(), text.size());
            exit_child::stage = 3;
        }).detach();
        // Waits up to about 60 seconds for the worker to stall inside the lookup before exiting.
        for (int i = 0; i < 60000 && exit_child::stage < 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Exits in the middle of the test while the worker is stalled, so exit-time destruction
        // happens with it still running.
        std::exit(0);
    }
    test::TempDir dir;
    // The parent forks and the child re-executes this binary, filtered to this one test, with the
    // environment variable set.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("KESTREL_IMAGING_EXIT_CHILD", dir.path().c_str(), 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        const std::string filter =
            "--gtest_filter=ImagingJob.AWorkerStillRunningAtExitReadsOnlyWhatItOwns";
        ::execl("/proc/self/exe", "imaging-exit-child", filter.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit with status 0 means the child survived exit with the worker running.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The worker's text reached the file, so it finished its run after static destruction.
    EXPECT_EQ(file_text(dir / "result.txt"), kSameDisk);
}

// A loop device described as a USB stick by a fixture sysfs tree: the desktop job through the
// linux layer, and the command-line program seeing the same tree in a mount namespace of its own.
TEST(ImagingJob, ImagesALoopDeviceLikeTheCommandLineProgram) {
    test::TempDir dir;
    const auto bytes = test::pattern_bytes(3 * kMiB + 4096);
    std::string why;
    // The false argument differs from the test above, and here the folder is not placed on the
    // stick.
    const auto stick = test::attach_loop_stick(dir.path(), bytes, false, why);
    if (!stick)
        GTEST_SKIP() << why;
    ASSERT_TRUE(stick->tree_made);
    const fs::path &sys = stick->sys, &dev = stick->dev;

    fs::create_directories(dir / "out");
    core::platform::LinuxOs os(sys, dev);
    const auto listing = core::list_external_drives(os);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->drives.size(), 1U);
    // The desktop job goes through the Linux layer over the fixture tree.
    const auto r = run_imaging_job(os, listing->drives[0], dir / "out" / "usb.img",
                                   [](std::uint64_t, std::uint64_t) { return false; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "out" / "usb.img"), bytes);
    EXPECT_EQ(r->sha256, sha_of(bytes));

    fs::create_directories(dir / "cli");
    // In a private mount namespace the fixture sys and dev trees are bind-mounted over /sys and
    // /dev, so the command-line program sees the same single stick by its drive letter.
    const std::string command =
        "unshare --mount --propagation private sh -c " +
        test::quoted("mount --bind " + sys.string() + " /sys && mount --bind " + dev.string() +
                     " /dev && exec " KESTREL_CLI_PATH " image --volume " +
                     std::string(1, listing->drives[0].drive_letter) + " --output " +
                     (dir / "cli" / "usb.img").string()) +
        " 2>/dev/null";
    std::string document;
    // Skips rather than fails where the namespace or the bind mounts are not allowed. document
    // receives the program's output.
    if (!test::run_tool(command, &document))
        GTEST_SKIP() << "no private mount namespace here for the command-line program";
    EXPECT_EQ(test::read_file(dir / "cli" / "usb.img"), test::read_file(dir / "out" / "usb.img"));
    // The program's printed document carries the same sha256 as the desktop job's result.
    EXPECT_NE(document.find("\"sha256\": \"" + r->sha256 + "\""), std::string::npos) << document;
}
#endif

} // namespace
} // namespace kestrel::app
