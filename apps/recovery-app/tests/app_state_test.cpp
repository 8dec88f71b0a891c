// Start-up, the status writers and the worker channel.
#include "app.hpp"
#include "conditions.hpp"
#include "support/harness.hpp"
#include "workers.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace kestrel::app {
namespace {

using testing::Harness;
using testing::HarnessOptions;
using testing::TestThreads;

TEST(StartUp, FirstFrameShowsTheRefreshAndTheStartText) {
    Harness h({.threads = TestThreads::Mode::Queue});
    h.start();
    EXPECT_TRUE(h.app().refreshing_drives);
    EXPECT_EQ(h.threads().started, 1u);
    h.frame();
    EXPECT_TRUE(h.app().refreshing_drives);
    EXPECT_EQ(h.app().status, (StatusLine{start_status_text, StatusTone::Neutral, std::nullopt}));
    EXPECT_EQ(current_step(h.app()), 1);
    EXPECT_TRUE(h.drawn().contains("Recovery Zerith"));
}

TEST(StatusWriters, LaterWritersReplaceTextToneAndGuidance) {
    Harness h;
    RecoveryApp& app = h.app();
    set_error(app, "title", "cause", "impact", "next");
    EXPECT_EQ(app.status,
              (StatusLine{"title", StatusTone::Error, ErrorGuidance{"cause", "impact", "next"}}));
    set_status(app, StatusTone::Success, "done");
    EXPECT_EQ(app.status, (StatusLine{"done", StatusTone::Success, std::nullopt}));
    std::string cause = "owned cause";
    set_error_with_cause(app, "t2", std::move(cause), "i2", "n2");
    EXPECT_EQ(app.status,
              (StatusLine{"t2", StatusTone::Error, ErrorGuidance{"owned cause", "i2", "n2"}}));
}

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
    WorkerSender sender = [] {
        WorkerChannel channel = WorkerChannel::make();
        EXPECT_TRUE(channel.sender.send(ImagingProgress{1, 2}));
        return channel.sender;
    }();
    EXPECT_FALSE(sender.send(ScanFinished{err(std::string("late"))}));
}

} // namespace
} // namespace kestrel::app
