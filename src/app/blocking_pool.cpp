#include "app/blocking_pool.h"

#include <thread>

namespace ambrel {

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive, std::size_t max_threads)
    : keep_alive_(keep_alive), max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_ready_.notify_all();
    all_left_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::spawn(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Jobs already queued are waiting for idle threads too; start one unless enough are idle.
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        work_ready_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            const bool woken = work_ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woken) break;
        }
        if (queue_.empty()) break;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // destroy captures outside the lock
        lock.lock();
    }
    if (--threads_ == 0) all_left_.notify_all();
}

BlockingPool& blocking_pool() {
    // Never destroyed: detached command threads may still be running at exit.
    static auto* pool = new BlockingPool();
    return *pool;
}

}  // namespace ambrel
