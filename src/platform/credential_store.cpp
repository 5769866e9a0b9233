/*
 * Holds the process's current store in a function-local static. Getter and setter take the same
 * mutex, so concurrent first calls create one store, and a caller's shared pointer keeps a
 * replaced store alive.
 */
#include "platform/credential_store.h"

#include <mutex>

namespace ambrel {

namespace {
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<CredentialStore>& current_store() {
    static std::shared_ptr<CredentialStore> store;
    return store;
}
}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(store_mutex());
    auto& store = current_store();
    if (!store) store = make_system_credential_store();
    return store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(store_mutex());
    current_store() = std::move(store);
}

}  // namespace ambrel
