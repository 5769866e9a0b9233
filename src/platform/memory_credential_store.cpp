/*
 * Keeps secrets in a mutex-guarded map keyed by service and account; read, set and remove each
 * count the call, then check their failure switch, and only then touch the map.
 */
#include "platform/memory_credential_store.h"

namespace ambrel {

Result<std::optional<std::string>> MemoryCredentialStore::read(const CredentialKey& key) {
    ++reads;
    if (fail_reads) return err_text("credential store unavailable");
    // peek locks the non-recursive mutex itself, so it must not be held here.
    return peek(key);
}

Status MemoryCredentialStore::set(const CredentialKey& key, std::string_view secret) {
    ++sets;
    if (fail_sets) return err_text("credential store refused the entry");
    std::lock_guard lock(mutex_);
    // A later set for the same pair replaces the earlier secret.
    entries_[{key.service, key.account}] = std::string(secret);
    return {};
}

Status MemoryCredentialStore::remove(const CredentialKey& key) {
    ++removes;
    if (fail_removes) return err_text("credential store refused the removal");
    std::lock_guard lock(mutex_);
    // Removing an absent entry changes nothing and still succeeds.
    entries_.erase({key.service, key.account});
    return {};
}

std::optional<std::string> MemoryCredentialStore::peek(const CredentialKey& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({key.service, key.account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace ambrel
