#pragma once
// The pool that runs the bodies of the page's asynchronous commands. A task run
// holds its thread for minutes and a stop waits seconds on another, so the pool
// grows whenever no thread is idle instead of queueing behind them; idle threads
// leave after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ambrel {

class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                          std::size_t max_threads = 512);
    /// Waits until every thread has left (each finishes the job it holds first).
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Runs `job` on an idle thread, or on a new one. Only when `max_threads` are all
    /// busy does a job wait for one. A job must not throw.
    void spawn(std::function<void()> job);

    std::size_t thread_count() const;

private:
    void worker();

    const std::chrono::milliseconds keep_alive_;
    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable all_left_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

/// The process-wide pool of the command bodies. It lives until the process ends.
BlockingPool& blocking_pool();

}  // namespace ambrel
