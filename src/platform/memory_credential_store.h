#pragma once
// A credential store held in memory, for tests: entries vanish with the object, each
// operation can be told to fail as a broken or refusing store does, and the calls are
// counted (failed ones too), so a test can tell which code asks the store at all.

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.h"

namespace ambrel {

class MemoryCredentialStore : public CredentialStore {
public:
    Result<std::optional<std::string>> read(const CredentialKey& key) override;
    Status set(const CredentialKey& key, std::string_view secret) override;
    Status remove(const CredentialKey& key) override;

    /// The entry as stored, bypassing the failure switches.
    std::optional<std::string> peek(const CredentialKey& key) const;
    std::size_t size() const;

    std::atomic<bool> fail_reads{false};
    std::atomic<bool> fail_sets{false};
    std::atomic<bool> fail_removes{false};

    std::atomic<int> reads{0};
    std::atomic<int> sets{0};
    std::atomic<int> removes{0};
    int calls() const { return reads + sets + removes; }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace ambrel
