// Start-up, the status writers and the worker channel.
#include "app.hpp"
#include "conditions.hpp"
#include "support/harness.hpp"
#include "workers.hpp"

#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace kestrel::app {
namespace {

using testing::Harness;
using testing::HarnessOptions;
using testing::TestThreads;

// start queues the single device-refresh thread without running it, so the first frame still shows
// the refresh as running.
TEST(StartUp, FirstFrameShowsTheRefreshAndTheStartText) {
    Harness h({.threads = TestThreads::Mode::Queue});
    h.start();
    EXPECT_TRUE(h.app().refreshing_drives);
    EXPECT_EQ(h.threads().started, 1u);
    h.frame();
    EXPECT_TRUE(h.app().refreshing_drives);
    EXPECT_EQ(h.app().status, (StatusLine{start_status_text, StatusTone::Neutral, std::nullopt}));
    // Before acknowledgement the app is at step 1.
    EXPECT_EQ(current_step(h.app()), 1);
    EXPECT_TRUE(h.drawn().contains("Recovery Zerith"));
}

// Each writer replaces text, tone and guidance together; set_status drops earlier guidance to
// none.
TEST(StatusWriters, LaterWritersReplaceTextToneAndGuidance) {
    Harness h;
    RecoveryApp& app = h.app();
    set_error(app, "title", "cause", "impact", "next");
    EXPECT_EQ(app.status,
              (StatusLine{"title", StatusTone::Error, ErrorGuidance{"cause", "impact", "next"}}));
    set_status(app, StatusTone::Success, "done");
    EXPECT_EQ(app.status, (StatusLine{"done", StatusTone::Success, std::nullopt}));
    std::string cause = "owned cause";
    // The moved-from string checks that set_error_with_cause keeps the cause it was given.
    set_error_with_cause(app, "t2", std::move(cause), "i2", "n2");
    EXPECT_EQ(app.status,
              (StatusLine{"t2", StatusTone::Error, ErrorGuidance{"owned cause", "i2", "n2"}}));
}

// The `total` field carries the sender's index, so the receiver checks each sender's order while
// allowing any interleaving between senders.
TEST(WorkerChannel, KeepsEachSendersOrderAcrossThreads) {
    WorkerChannel channel = WorkerChannel::make();
    constexpr std::uint64_t per_sender = 2000;
    std::vector<std::thread> senders;
    for (std::uint64_t s = 0; s < 3; ++s) {
        senders.emplace_back([sender = channel.sender, s] {
            for (std::uint64_t i = 0; i < per_sender; ++i) {
                EXPECT_TRUE(sender.send(ImagingProgress{i, s}));
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    // next[s] is the `done` value expected next from sender s; 3 × 2000 = 6000 messages must
    // arrive, none lost.
    std::vector<std::uint64_t> next(3, 0);
    std::size_t received = 0;
    while (auto message = channel.receiver.try_receive()) {
        const auto& progress = std::get<ImagingProgress>(*message);
        EXPECT_EQ(progress.done, next[progress.total]++);
        ++received;
    }
    EXPECT_EQ(received, 3 * per_sender);
}

TEST(WorkerChannel, SendAfterTheReceiverIsGoneFailsQuietly) {
    // The channel and its receiver die when the lambda returns; only a copy of the sender
    // survives.
    WorkerSender sender = [] {
        WorkerChannel channel = WorkerChannel::make();
        EXPECT_TRUE(channel.sender.send(ImagingProgress{1, 2}));
        return channel.sender;
    }();
    EXPECT_FALSE(sender.send(ScanFinished{err(std::string("late"))}));
}

// The window may be gone once the receiver is: a late send must not wake it.
TEST(WorkerChannel, EachSendAfterTheQueueWasTakenWakesTheWindowUntilTheReceiverIsGone) {
    int wakes = 0;
    WorkerSender sender = [&] {
        WorkerChannel channel = WorkerChannel::make([&wakes] { ++wakes; });
        // The first send finds the queue empty and wakes the window once.
        EXPECT_TRUE(channel.sender.send(Devices{err(std::string("first"))}));
        EXPECT_EQ(wakes, 1);
        // Draining the queue lets the next send wake the window again.
        while (channel.receiver.try_receive()) {
        }
        EXPECT_TRUE(channel.sender.send(Devices{err(std::string("second"))}));
        EXPECT_EQ(wakes, 2);
        return channel.sender;
    }();
    // Once the receiver is gone, the send fails and the window is not woken, so the count stays at
    // 2.
    EXPECT_FALSE(sender.send(ScanFinished{err(std::string("late"))}));
    EXPECT_EQ(wakes, 2);
}

// Progress wakes nothing: the window draws every 100 ms while a job runs, and a fast imaging run
// sends progress hundreds of times a second. Every other message wakes it, also one that finds
// progress queued before it, and one that finds another message queued wakes nothing more.
TEST(WorkerChannel, EveryMessageButProgressWakesTheWindowOnce) {
    const auto failed = [] { return err(std::string("failed")); };
    struct Case {
        const char* name;
        WorkerMessage message;
        bool wakes;
    };
    const Case cases[] = {
        {"the device list", Devices{failed()}, true},
        {"imaging progress", ImagingProgress{1, 2}, false},
        {"imaging's end", ImagingFinished{failed()}, true},
        {"a scan's end, a session's too", ScanFinished{failed()}, true},
        {"a recovery's end", RecoveryFinished{}, true},
        {"a preview", PreviewReady{"fat32:1:1", failed()}, true},
        {"the opener's failure", OpenerFailed{"failed"}, true},
    };
    std::set<std::size_t> kinds;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kinds.insert(c.message.index());
        int wakes = 0;
        WorkerChannel channel = WorkerChannel::make([&wakes] { ++wakes; });
        // Progress queued first does not count as a waking message, so the next waking message
        // still wakes.
        EXPECT_TRUE(channel.sender.send(ImagingProgress{0, 2}));
        EXPECT_TRUE(channel.sender.send(c.message));
        EXPECT_EQ(wakes, c.wakes ? 1 : 0) << "behind progress";
        // The second copy finds a waking message already queued and adds no wake.
        EXPECT_TRUE(channel.sender.send(c.message));
        EXPECT_EQ(wakes, c.wakes ? 1 : 0) << "behind one of its own";
        while (channel.receiver.try_receive()) {
        }
        EXPECT_TRUE(channel.sender.send(c.message));
        EXPECT_EQ(wakes, c.wakes ? 2 : 0) << "after the queue was taken";
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<WorkerMessage>) << "a message kind is not decided";
}

TEST(ImagingProgressCallback, SendsEveryCallAndReturnsTheCancelFlag) {
    WorkerChannel channel = WorkerChannel::make();
    // The flag is already set when the callback is made, so its first call returns true.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    const core::ProgressCallback progress = imaging_progress_callback(channel.sender, flag);
    // Set before the first call: the first call already cancels, and so does every later one.
    EXPECT_TRUE(progress(0, 4096));
    flag->store(false);
    EXPECT_FALSE(progress(1024, 4096));
    flag->store(true);
    EXPECT_TRUE(progress(2048, 4096));
    EXPECT_TRUE(progress(4096, 4096));
    std::vector<std::uint64_t> sent;
    while (auto message = channel.receiver.try_receive()) {
        sent.push_back(std::get<ImagingProgress>(*message).done);
    }
    // Every call sends its progress, including the calls that return true.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{0, 1024, 2048, 4096}));
}

TEST(ThreadBodies, AFailedRefreshStillClearsTheMarker) {
    Harness h({.threads = TestThreads::Mode::Queue});
    // With the drive listing refused, the refresh still sends its Devices result, and the frame
    // clears the marker and writes the error.
    h.os().fail_logical_drives(test::native_error::access_denied());
    h.start();
    h.threads().run_queued();
    h.frame();
    EXPECT_FALSE(h.app().refreshing_drives);
    EXPECT_EQ(h.app().status.text, "장치 확인에 실패했습니다.");
    EXPECT_EQ(h.app().status.tone, StatusTone::Error);
}

TEST(ThreadBodies, EachSendsExactlyOneResultEvenAfterTheWindowClosed) {
    auto os = std::make_shared<test::SimulatedOs>();
    WorkerSender sender = [&] {
        WorkerChannel channel = WorkerChannel::make();
        // The bodies run in turn on this thread; each sends one message, the indices 0, 3, 5 and 4
        // in call order, even when the image path does not exist.
        device_refresh_thread(os, channel.sender);
        scan_thread(ScanJob{channel.sender, "/no/such/image.img"});
        preview_thread(PreviewJob{channel.sender, "/no/such/image.img", {}, "fat32:1:1"});
        recovery_thread(RecoveryJob{channel.sender, "/no/such/image.img", {}, "/out"});
        std::vector<std::size_t> kinds;
        while (auto message = channel.receiver.try_receive()) {
            kinds.push_back(message->index());
        }
        EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 3, 5, 4}));
        return channel.sender;
    }();
    // The receiver is gone: the bodies end without a word.
    scan_thread(ScanJob{sender, "/no/such/image.img"});
    device_refresh_thread(os, sender);
}

} // namespace
} // namespace kestrel::app
