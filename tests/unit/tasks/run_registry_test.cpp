// The run registry, the stop request and the heartbeat thread, without a worker: the
// registry entry is set by hand as the runner sets it, the heartbeat talks to the fake
// platform over loopback.
#include "tasks/run_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json/value.h"
#include "fake_platform.h"
#include "keldo_api/exchange_log.h"
#include "tasks/heartbeat.h"
#include "test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Reply;

// Returns a copy made under the mutex, so a test can compare and search the list after the lock is
// released without racing a later stop.
std::deque<std::string> listed() {
    std::lock_guard lock(PRE_CANCELLED_TASKS.mutex);
    return PRE_CANCELLED_TASKS.value;
}

// Stands in for the runner: a task marks a run as going on, nullopt marks the registry as idle. It
// takes the mutex itself, so a caller must not already hold it.
void set_running(std::optional<RunningTask> task) {
    std::lock_guard lock(RUNNING_TASK.mutex);
    RUNNING_TASK.value = std::move(task);
}

// The registry lives in globals that outlast a test, so the fixture empties it before and after. A
// leftover entry would turn the next test's idle stop into a stop of a running task.
class Registry : public ::testing::Test {
protected:
    Registry() { clear(); }
    ~Registry() override {
        clear();
        set_run_timings_for_testing(previous_);
    }
    // The two mutexes are taken one after the other: set_running has released its own before the
    // list is locked, so no lock order has to be kept.
    static void clear() {
        set_running(std::nullopt);
        std::lock_guard lock(PRE_CANCELLED_TASKS.mutex);
        PRE_CANCELLED_TASKS.value.clear();
    }
    // The setter returns the timings it replaces, kept here for the destructor. The first value is
    // the pause between two checks of a waiting stop, the second the heartbeat's interval.
    RunTimings previous_ = set_run_timings_for_testing({5ms, 15s});
};

TEST_F(Registry, IdleStopsAreRememberedOldestDroppedFirst) {
    EXPECT_TRUE(request_task_stop("t1").ok());
    EXPECT_TRUE(request_task_stop("t1").ok());  // twice: two entries, two refused runs
    EXPECT_EQ(listed(), (std::deque<std::string>{"t1", "t1"}));
    // 2 + 127 stops make 129 entries, one above the limit. One t1 is dropped, which leaves t1, id0
    // ... id126: 128 entries.
    for (int i = 0; i < 127; ++i) ASSERT_TRUE(request_task_stop(fmt::format("id{}", i)).ok());
    const auto ids = listed();
    ASSERT_EQ(ids.size(), kPreCancelledLimit);
    EXPECT_EQ(ids.front(), "t1");  // the first t1 went, the second stays
    EXPECT_EQ(ids.back(), "id126");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "t1"), 1);
}

TEST_F(Registry, StoppingTheRunningTaskRaisesItsFlagAndWaitsForTheEntryToGo) {
    const SharedFlag cancel = make_flag();
    set_running(RunningTask{"t1", cancel});
    std::thread runner([&] {
        // The runner clears its entry once it sees the flag and has ended its worker.
        while (!cancel->load()) std::this_thread::sleep_for(1ms);
        // Keeps the entry in place over several 5 ms checks, so the stop has to go on polling
        // after it raised the flag, yet stays far below the 500 ms at which it gives up.
        std::this_thread::sleep_for(30ms);
        set_running(std::nullopt);
    });
    EXPECT_TRUE(request_task_stop("t1").ok());
    runner.join();
    EXPECT_TRUE(cancel->load());
    // A stop that met its run is not remembered as well; otherwise the next run of t1 would be
    // refused.
    EXPECT_TRUE(listed().empty());
}

TEST_F(Registry, AnotherIdWhileATaskRunsIsRememberedAndTheRunGoesOn) {
    const SharedFlag cancel = make_flag();
    set_running(RunningTask{"t1", cancel});
    EXPECT_TRUE(request_task_stop("T1").ok());  // ids compare exactly
    EXPECT_FALSE(cancel->load());
    EXPECT_EQ(listed(), std::deque<std::string>{"T1"});
}

TEST_F(Registry, AStopTheRunNeverAnswersTimesOutWithTheFlagLeftRaised) {
    const SharedFlag cancel = make_flag();
    set_running(RunningTask{"t1", cancel});
    const auto began = std::chrono::steady_clock::now();
    const Status s = request_task_stop("t1");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "任务停止超时，请检查执行器日志后重试");
    // Only a lower bound, 500 ms, is tested: a sleep may last longer than asked on a busy machine.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100 * 5ms);  // all 100 checks were made
    EXPECT_TRUE(cancel->load());
}

TEST_F(Registry, TheFlagIsTakenOnceAndReleasedAfterTheEntry) {
    ASSERT_FALSE(TASK_RUNNING.load());
    {
        // The inner scope ends the guard's life before the checks below. `moved` is destroyed
        // first and does the release; the emptied guard after it must do nothing.
        auto guard = RunningTaskGuard::take();
        ASSERT_TRUE(guard.ok());
        EXPECT_TRUE(TASK_RUNNING.load());
        const auto second = RunningTaskGuard::take();
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error(), "已有任务正在执行");
        // Set while the guard is held, to show below that the guard's end clears the entry too and
        // not just the flag.
        set_running(RunningTask{"t1", make_flag()});
        RunningTaskGuard moved = std::move(*guard);  // handed on: released once, by its new holder
    }
    EXPECT_FALSE(TASK_RUNNING.load());
    std::lock_guard lock(RUNNING_TASK.mutex);
    EXPECT_FALSE(RUNNING_TASK.value.has_value());
}

// Builds on Registry for its clean-up: the base has saved the original timings before this
// constructor shortens them, so its destructor puts the right ones back.
class Heartbeat : public Registry {
protected:
    Heartbeat() {
        set_run_timings_for_testing({5ms, 20ms});
        previous_log_ = override_exchange_log_dirs(std::vector<std::filesystem::path>{logs_.path()});
    }
    // Runs before the members are destroyed, so the exchange log no longer points at logs_ when
    // that directory is removed.
    ~Heartbeat() override { override_exchange_log_dirs(previous_log_); }

    // The job shares done_ and cancel_ with the test: the test raises the first to end the loop,
    // the loop raises the second to report a cancel. The 7 is the attempt number found in the
    // posted body.
    HeartbeatJob job(std::string task_id = "t1") {
        KeldoConfig k;
        k.apiBase = platform_.base_url();
        k.deviceId = "dev_pc";
        k.deviceToken = "kdt_x";
        return HeartbeatJob{k, std::move(task_id), done_, cancel_, 7};
    }
    std::size_t beats() const { return platform_.requests("POST", kPath).size(); }

    static constexpr const char* kPath = "/api/v1/rpa/publish-tasks/t1/heartbeat";
    testing::TempDir logs_;
    std::optional<std::vector<std::filesystem::path>> previous_log_;
    FakePlatform platform_;
    SharedFlag done_ = make_flag();
    SharedFlag cancel_ = make_flag();
};

TEST_F(Heartbeat, CancelInTheReplyRaisesTheFlagAndEndsTheThread) {
    platform_.on_sequence(
        "POST", kPath,
        {Reply::json(500, "down"), Reply::ok(R"({"nextAction":"NONE"})"), Reply::ok(R"({"nextAction":"CANCEL"})")});
    std::thread t(heartbeat_loop, job());
    // done_ is not raised in this test, so the join returns only if the CANCEL reply ends the
    // loop.
    t.join();  // it ends by itself
    EXPECT_TRUE(cancel_->load());
    const auto reqs = platform_.requests("POST", kPath);
    ASSERT_EQ(reqs.size(), 3u);  // a failed post is ignored; the loop goes on
    const auto body = *json::parse_value(reqs[0].body);
    EXPECT_EQ(body["attemptNo"], 7);
    EXPECT_EQ(body["currentStep"], "RUNNING");
    EXPECT_EQ(body["status"], "RUNNING");
}

TEST_F(Heartbeat, OnlyTheExactWordAtTheTopOfTheDataCancels) {
    platform_.on_sequence("POST", kPath,
                          {Reply::ok(R"({"nextAction":"cancel"})"), Reply::ok(R"({"task":{"nextAction":"CANCEL"}})"),
                           Reply::ok(R"("CANCEL")"), Reply::ok(R"({"nextAction":["CANCEL"]})"), Reply::ok("null")});
    std::thread t(heartbeat_loop, job());
    // Five replies are scripted, and the sixth request is sent only after the fifth reply was
    // read. Waiting for five would leave the last case possibly unread.
    ASSERT_TRUE(testing::wait_for([&] { return beats() >= 6; }));
    done_->store(true);
    t.join();
    EXPECT_FALSE(cancel_->load());
}

TEST_F(Heartbeat, ARunDoneBeforeTheFirstWakeUpPostsNothing) {
    // A longer interval than the fixture's 20 ms, so that done_ is raised well before the first
    // wake-up even if this thread is held up for a while.
    set_run_timings_for_testing({5ms, 200ms});
    std::thread t(heartbeat_loop, job());
    done_->store(true);
    t.join();
    EXPECT_EQ(beats(), 0u);
    EXPECT_FALSE(cancel_->load());
}

}  // namespace
}  // namespace ambrel
