#pragma once
// A process-wide value that is filled once and then only read.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ambrel {

/// Holds at most one value for the life of the process: the first stored value wins and
/// later stores are dropped. Reads are a single atomic load and may come from any thread.
/// Constant-initialised, so a namespace-scope slot is usable before `main`; for that it
/// holds no mutex (mingw's is not constexpr-constructible) and stores by compare-and-set.
template <class T>
class SetOnce {
public:
    constexpr SetOnce() = default;
    SetOnce(const SetOnce&) = delete;
    SetOnce& operator=(const SetOnce&) = delete;
    ~SetOnce() { delete value_.load(std::memory_order_acquire); }

    /// Stores `value` unless the slot already holds one; true when this call stored it.
    bool store(T value) {
        if (value_.load(std::memory_order_acquire) != nullptr) return false;
        auto fresh = std::make_unique<const T>(std::move(value));
        const T* expected = nullptr;
        if (!value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return false;  // another store won meanwhile
        fresh.release();
        return true;
    }

    bool has_value() const { return value_.load(std::memory_order_acquire) != nullptr; }

    /// The stored value (stays valid for the life of the slot), or nullptr while empty.
    const T* get() const { return value_.load(std::memory_order_acquire); }

    /// A copy of the stored value, or nullopt while empty.
    std::optional<T> load() const {
        if (const T* v = get()) return *v;
        return std::nullopt;
    }

    /// TESTS ONLY: empties the slot so that each test starts from process start. The old
    /// value is kept alive until the slot itself dies, so a pointer from `get` never dangles;
    /// still, nothing but a test may call this, since production code relies on the value
    /// never changing once stored.
    void reset_for_testing() {
        while (retired_lock_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
        if (const T* old = value_.exchange(nullptr, std::memory_order_acq_rel)) retired_.emplace_back(old);
        retired_lock_.clear(std::memory_order_release);
    }

private:
    std::atomic<const T*> value_{nullptr};
    std::atomic_flag retired_lock_;                   // guards retired_
    std::vector<std::unique_ptr<const T>> retired_;  // only filled by reset_for_testing
};

}  // namespace ambrel
