// The Secret Service (through libsecret): the desktop's own store on Linux. Entries
// are found by their service and account attributes alone.
#include <libsecret/secret.h>

#include <mutex>

#include "platform/credential_store.h"

namespace ambrel {

namespace {

// One schema serves lookup, store and removal, so all three name an entry by the same two
// attributes; the null name ends the list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.qm.ambrel.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Owns the GError a libsecret call may leave behind.
class GErrorBox {
public:
    GErrorBox() = default;
    ~GErrorBox() {
        if (error_) g_error_free(error_);
    }
    GErrorBox(const GErrorBox&) = delete;
    GErrorBox& operator=(const GErrorBox&) = delete;
    // GLib expects the error pointer to be null on entry, so use a fresh box for each call.
    GError** out() { return &error_; }
    bool failed() const { return error_ != nullptr; }
    // The fallback covers a call that reports failure without setting an error, which `set` also
    // treats as failed.
    Error text(std::string_view what) const {
        return err("{}: {}", what, error_ && error_->message ? error_->message : "unknown error");
    }

private:
    GError* error_ = nullptr;
};

// Each operation blocks its thread until the Secret Service answers, and holds the mutex
// meanwhile, so calls on one object run one at a time.
class SecretServiceStore : public CredentialStore {
public:
    Result<std::optional<std::string>> read(const CredentialKey& key) override {
        std::lock_guard lock(mutex_);
        GErrorBox error;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, error.out(), "service", key.service.c_str(),
                                                    "account", key.account.c_str(), nullptr);
        // A null secret can mean either a failure or a missing entry, so the error is checked
        // first.
        if (error.failed()) {
            if (secret) secret_password_free(secret);
            return error.text("Secret Service lookup failed");
        }
        // This is a success holding an empty optional, which callers can tell from an error.
        if (!secret) return std::optional<std::string>();
        std::string out(secret);
        secret_password_free(secret);  // wipes the copy libsecret made
        return std::optional<std::string>(std::move(out));
    }

    Status set(const CredentialKey& key, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        // A string_view need not be null-terminated, but libsecret takes a C string, so the secret
        // is copied first.
        const std::string value(secret);
        // The label is only what a keyring viewer displays; lookups go by the attributes, so its
        // wording does not affect finding the entry.
        const std::string label = key.service + " " + key.account;
        GErrorBox error;
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                       error.out(), "service", key.service.c_str(), "account", key.account.c_str(),
                                       nullptr);
        if (!ok || error.failed()) return error.text("Secret Service store failed");
        return {};
    }

    Status remove(const CredentialKey& key) override {
        std::lock_guard lock(mutex_);
        GErrorBox error;
        // FALSE without an error means there was nothing to remove.
        secret_password_clear_sync(schema(), nullptr, error.out(), "service", key.service.c_str(), "account",
                                   key.account.c_str(), nullptr);
        if (error.failed()) return error.text("Secret Service removal failed");
        return {};
    }

private:
    std::mutex mutex_;
};

}  // namespace

// Each call builds a separate object with its own mutex; sharing one across the process is left to
// `credential_store`.
std::shared_ptr<CredentialStore> make_system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace ambrel
