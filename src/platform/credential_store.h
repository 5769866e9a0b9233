#pragma once
// The operating system's credential store: secrets kept outside the client's files,
// named by service and account. One implementation per host (the Secret Service on
// Linux), chosen by CMake; tests install their own store as the process's current one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ambrel {

/// The name of one entry of the store.
struct CredentialKey {
    std::string service;
    std::string account;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    /// The entry's secret; nullopt when there is no entry, an error text when the store
    /// could not be asked.
    virtual Result<std::optional<std::string>> read(const CredentialKey& key) = 0;

    /// Creates or replaces the entry.
    virtual Status set(const CredentialKey& key, std::string_view secret) = 0;

    /// Removes the entry; a missing entry counts as removed.
    virtual Status remove(const CredentialKey& key) = 0;
};

/// The host's own store (the Secret Service on Linux).
std::shared_ptr<CredentialStore> make_system_credential_store();

/// The store the process uses: the one last installed, else the host's own store,
/// created on first use. Safe from any thread.
std::shared_ptr<CredentialStore> credential_store();

/// Installs `store` as the process's store; nullptr goes back to the host's own store.
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace ambrel
