// Windows Credential Manager: generic credentials of the signed-in user, kept on this
// machine. An entry is named by its target "ACCOUNT.SERVICE" (so that the accounts of one
// service are entries of their own), with the account as its user name; the secret is
// kept as UTF-16, as Windows shows and edits generic credentials.
#include <windows.h>
#include <wincred.h>

#include "platform/credential_store.h"
#include "platform/win32_text.h"

namespace ambrel {

namespace {

std::wstring target_of(const CredentialKey& key) { return win32::widen(key.account + "." + key.service); }

Error failed(std::string_view what) { return err("Credential Manager {} failed: {}", what, win32::last_error_text()); }

class CredentialManagerStore : public CredentialStore {
public:
    Result<std::optional<std::string>> read(const CredentialKey& key) override {
        PCREDENTIALW cred = nullptr;
        if (!::CredReadW(target_of(key).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            if (::GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>();
            return failed("read");
        }
        std::optional<std::string> out;
        // A target two different keys could spell alike ("a.b" + "c", "a" + "b.c") is
        // only this key's entry when its user name is this account.
        if (cred->UserName && win32::narrow(cred->UserName) == key.account) {
            const auto* units = reinterpret_cast<const wchar_t*>(cred->CredentialBlob);
            out = win32::narrow(std::wstring_view(units, cred->CredentialBlobSize / sizeof(wchar_t)));
            ::SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        }
        ::CredFree(cred);
        return out;
    }

    Status set(const CredentialKey& key, std::string_view secret) override {
        std::wstring target = target_of(key);
        std::wstring user = win32::widen(key.account);
        std::wstring blob = win32::widen(secret);
        const std::size_t bytes = blob.size() * sizeof(wchar_t);
        if (bytes > CRED_MAX_CREDENTIAL_BLOB_SIZE)
            return err("Credential Manager write failed: the secret is longer than {} bytes",
                       CRED_MAX_CREDENTIAL_BLOB_SIZE);
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.UserName = user.data();
        cred.CredentialBlobSize = static_cast<DWORD>(bytes);
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;  // this PC's token: kept, never roamed
        const BOOL ok = ::CredWriteW(&cred, 0);
        const DWORD error = ::GetLastError();
        ::SecureZeroMemory(blob.data(), bytes);
        if (!ok) return err("Credential Manager write failed: {}", win32::error_text(error));
        return {};
    }

    Status remove(const CredentialKey& key) override {
        if (!::CredDeleteW(target_of(key).c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND)
            return failed("removal");
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_system_credential_store() { return std::make_shared<CredentialManagerStore>(); }

}  // namespace ambrel
