#include "config/client_config.h"

#include <map>
#include <mutex>
#include <optional>

#include "config/keldo_config.h"
#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/fs.h"

namespace ambrel {

namespace fs = std::filesystem;

CredentialKey device_token_key() { return CredentialKey{"com.qm.ambrel", "device-token"}; }

namespace {
// The records, each described once for reading and writing.
constexpr auto kDeviceIdentityRecord = json::record<DeviceIdentity>(
    "DeviceIdentity", json::field<&DeviceIdentity::deviceId>("deviceId"),
    json::field<&DeviceIdentity::deviceName>("deviceName"), json::field<&DeviceIdentity::deviceToken>("deviceToken"));

constexpr auto kClientConfigRecord = json::record<ClientConfig>(
    "ClientConfig", json::required<&ClientConfig::version>("version"),
    json::field<&ClientConfig::settings>("settings"), json::field<&ClientConfig::device>("device"));
}  // namespace

Status read_into(const json::Node& n, const json::Context& ctx, DeviceIdentity& out) {
    return json::read_record(n, ctx, kDeviceIdentityRecord, out);
}

void to_json(json::Ordered& out, const DeviceIdentity& d) { out = json::write_record(kDeviceIdentityRecord, d); }

Status read_into(const json::Node& n, const json::Context& ctx, ClientConfig& out) {
    return json::read_record(n, ctx, kClientConfigRecord, out);
}

Result<ClientConfig> deserialize_client_config(std::string_view text) { return json::read_text<ClientConfig>(text); }

Result<DeviceIdentity> deserialize_device_identity(std::string_view text) {
    return json::read_text<DeviceIdentity>(text);
}

json::Ordered serialize_device_identity(const DeviceIdentity& d) {
    return json::write_record(kDeviceIdentityRecord, d);
}

Result<std::string> client_config_file_text(const ClientConfig& c) {
    ClientConfig file = c;
    file.device.deviceToken.clear();  // the token belongs to the credential store
    try {
        return json::write_record(kClientConfigRecord, file).dump(2);
    } catch (const std::exception& e) {
        return err_text(e.what());
    }
}

namespace {

fs::path data_dir(const fs::path& root) { return root / "data"; }
fs::path token_file_path(const fs::path& root) { return data_dir(root) / "device-token"; }

// Serialises every load, save and read-modify-write of client-config.json for its whole
// cycle: the threads of this process through a mutex, other processes (a second client,
// the command runner) through an advisory lock on data/client-config.lock. Without the
// latter, two processes writing the one client-config.tmp leave a mixture behind.
// It is never held while the credential store is asked, so that the settings commands,
// which take it on the main thread, never wait on the store.
class ConfigLock {
public:
    /// For a cycle that may write: creates the data directory first (its error is the
    /// system's description alone, as a save's is).
    static Result<ConfigLock> for_writing(const fs::path& root) {
        std::unique_lock guard(mutex());
        std::error_code ec;
        fs::create_directories(data_dir(root), ec);
        if (ec) return err_text(fsx::describe(ec));
        AMBREL_TRY_ASSIGN(FileLock file, FileLock::acquire(lock_path(root)));
        return ConfigLock(std::move(guard), std::move(file));
    }

    /// For a load. Without a data directory there is nothing to read or migrate, and a
    /// load writes no lock file into a fresh installation; a lock file that cannot be made
    /// (a read-only directory) leaves nothing another writer could change either.
    static ConfigLock for_reading(const fs::path& root) {
        std::unique_lock guard(mutex());
        std::error_code ec;
        if (!fs::is_directory(data_dir(root), ec)) return ConfigLock(std::move(guard), std::nullopt);
        auto file = FileLock::acquire(lock_path(root));
        return ConfigLock(std::move(guard), file ? std::optional<FileLock>(std::move(*file)) : std::nullopt);
    }

private:
    ConfigLock(std::unique_lock<std::mutex> guard, std::optional<FileLock> file)
        : guard_(std::move(guard)), file_(std::move(file)) {}
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static fs::path lock_path(const fs::path& root) { return data_dir(root) / "client-config.lock"; }

    // Released in reverse: the file lock first, then the mutex.
    std::unique_lock<std::mutex> guard_;
    std::optional<FileLock> file_;
};

// Serialises, in this process, everything that asks the credential store about the
// token (identity saves and identity reads), so that a store step is never overtaken by
// an older one. Taken before the ConfigLock, never by the settings-only operations.
std::mutex& token_mutex() {
    static std::mutex m;
    return m;
}

// Tokens the credential store refused, by application data directory (guarded by
// token_mutex). A newly issued token that the store will not take is kept here for the
// rest of the process, since it may go into no file; a removal the store refused
// leaves an empty token here, so the old entry is not read back.
std::map<fs::path, std::string>& unstored_tokens() {
    static std::map<fs::path, std::string> held;
    return held;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The file form with the identity's token written as it is in memory. Only for the token
// an older client left in the file: until the credential store holds it, the file is its
// only copy, and rewriting the file must not lose it.
Result<std::string> file_text_keeping_token(const ClientConfig& c) {
    json::Ordered doc = json::Ordered::object();
    doc["version"] = c.version;
    doc["settings"] = serialize_settings(c.settings);
    doc["device"] = serialize_device_identity(c.device);
    try {
        return doc.dump(2);
    } catch (const std::exception& e) {
        return err_text(e.what());
    }
}

// Writes `c` through client-config.tmp and a rename; the caller holds the ConfigLock.
Status save_file_locked(const fs::path& root, const ClientConfig& c, bool keep_file_token) {
    const fs::path dir = data_dir(root);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err_text(fsx::describe(ec));

    auto text =
        keep_file_token && !c.device.deviceToken.empty() ? file_text_keeping_token(c) : client_config_file_text(c);
    if (!text) return err("写入 client-config 失败: {}", text.error());
    // Flushed before the rename (and the rename after it), so a power cut never leaves an
    // empty client-config.json. The one temporary name is safe: the lock is held.
    fsx::ReplaceStage stage = fsx::ReplaceStage::Write;
    auto replaced = fsx::replace_via(dir / "client-config.tmp", dir / "client-config.json", *text, &stage);
    if (!replaced && stage == fsx::ReplaceStage::Write) return err("写入 client-config 失败: {}", replaced.error());
    return replaced;
}

// The older layout as one configuration, written as client-config.json when any of its
// files exists. The store is not asked here: data/device-token stays for the token step
// of the next identity read (resolve_token), since its token may be the only copy.
Result<ClientConfig> migrate_locked(const fs::path& root) {
    const fs::path dir = data_dir(root);
    const fs::path settings_file = dir / "client-settings.json";
    const fs::path device_file = dir / "device.json";

    ClientConfig c;
    bool any = present(token_file_path(root));

    if (present(settings_file)) {
        any = true;
        if (auto text = fsx::read_file(settings_file)) {
            if (auto s = deserialize_settings(*text)) c.settings = std::move(*s);
        }
    }

    if (present(device_file)) {
        any = true;
        if (auto text = fsx::read_file(device_file)) {
            if (auto node = json::parse(*text)) {
                const json::Value v = json::to_value(*node);
                const std::string* id = json::string_member(v, "deviceId");
                const std::string* name = json::string_member(v, "deviceName");
                c.device.deviceId = id ? *id : std::string();
                c.device.deviceName = name ? *name : std::string();
            }
        }
    }

    if (!any) return c;
    AMBREL_TRY(save_file_locked(root, c, false));

    const fs::path backup = dir / "legacy-backup";
    std::error_code ec;
    fs::create_directories(backup, ec);
    for (const fs::path& f : {settings_file, device_file}) {
        if (present(f)) fs::rename(f, backup / f.filename(), ec);
    }
    return c;
}

// The configuration as the file holds it, after migrating the older layout: the
// identity's token is the file's own, empty unless an older client kept it there.
Result<ClientConfig> load_file_locked(const fs::path& root) {
    const fs::path p = data_dir(root) / "client-config.json";
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) return migrate_locked(root);

    auto text = fsx::read_file(p);
    if (!text) return err("读取 client-config 失败: {}", text.error());
    auto parsed = deserialize_client_config(*text);
    if (!parsed) return err("解析 client-config 失败: {}", parsed.error());
    ClientConfig c = std::move(*parsed);
    c.version = 1;
    return c;
}

// The older layout's token file as a load found it.
struct TokenFile {
    bool present = false;
    std::optional<std::string> text;  // none when it could not be read
};

TokenFile read_token_file_locked(const fs::path& root) {
    TokenFile f;
    f.present = present(token_file_path(root));
    if (f.present) {
        if (auto text = fsx::read_file(token_file_path(root))) f.text = std::move(*text);
    }
    return f;
}

// Removes the token file once its token is safe elsewhere, unless it changed meanwhile.
void remove_token_file(const fs::path& root, const std::string& seen) {
    auto lock = ConfigLock::for_writing(root);
    if (!lock) return;
    const auto now = fsx::read_file(token_file_path(root));
    std::error_code ec;
    if (now && *now == seen) fs::remove(token_file_path(root), ec);
}

// Rewrites the file without the token an older client left in it, once the store holds
// it, unless the file changed meanwhile. A failure leaves it for the next load.
void drop_file_token(const fs::path& root, const std::string& token) {
    auto lock = ConfigLock::for_writing(root);
    if (!lock) return;
    auto c = load_file_locked(root);
    if (!c || c->device.deviceToken != token) return;
    c->device.deviceToken.clear();
    (void)save_file_locked(root, *c, false);
}

// The identity's token for a load (the caller holds token_mutex, not the ConfigLock).
// At most one question to the store, and at most one store step besides.
std::string resolve_token(const fs::path& root, const std::string& file_token, const TokenFile& token_file) {
    // A token the store refused earlier in this process.
    if (const auto it = unstored_tokens().find(root); it != unstored_tokens().end()) return it->second;
    const auto store = credential_store();

    // A token an older client kept in the file moves into the store; the file keeps it
    // until the store has it. A token without the prefix is served once and dropped,
    // together with a stale entry.
    if (!file_token.empty()) {
        const bool usable = is_bound_device_token(file_token);
        const Status step = usable ? store->set(device_token_key(), file_token) : store->remove(device_token_key());
        if (!usable || step.ok()) drop_file_token(root, file_token);
        return file_token;
    }

    const auto entry = store->read(device_token_key());
    std::string stored = entry && entry->has_value() ? **entry : std::string();
    if (!token_file.present || !token_file.text) return stored;

    // The older layout's token file: the store's token wins over it; otherwise its token
    // is read from it until the store holds it. A file without a usable token goes.
    if (is_bound_device_token(stored)) {
        remove_token_file(root, *token_file.text);
        return stored;
    }
    const std::string& text = *token_file.text;
    const std::string_view trimmed = text::is_valid_utf8(text) ? text::trim(text) : std::string_view();
    if (!is_bound_device_token(trimmed)) {
        remove_token_file(root, text);
        return stored;
    }
    std::string token(trimmed);
    // A store that could not even be read is not asked to take it.
    if (entry && store->set(device_token_key(), token).ok()) remove_token_file(root, text);
    return token;
}

// The store step of an identity save, after the file is in place: the entry follows the
// token. What the store refuses is held in memory for the rest of the process.
TokenStoreStep sync_token_store(const fs::path& root, const std::string& token) {
    const auto store = credential_store();
    const bool usable = is_bound_device_token(token);
    const Status s = usable ? store->set(device_token_key(), token) : store->remove(device_token_key());
    if (s.ok()) {
        unstored_tokens().erase(root);
        return {};
    }
    unstored_tokens()[root] = usable ? token : std::string();
    return TokenStoreStep{true, s.error()};
}

// Writes the identity `change` leaves (from the file's configuration, or `whole` when
// given) with its token going to the credential store only.
Result<TokenStoreStep> save_identity(const fs::path& root, const ClientConfig* whole,
                                     const std::function<void(ClientConfig&)>& change) {
    std::lock_guard token_lock(token_mutex());
    std::string token;
    {
        AMBREL_TRY_ASSIGN(const ConfigLock lock, ConfigLock::for_writing(root));
        ClientConfig c;
        if (whole) {
            c = *whole;
        } else {
            AMBREL_TRY_ASSIGN(c, load_file_locked(root));
        }
        if (change) change(c);
        AMBREL_TRY(save_file_locked(root, c, false));
        // The older layout's token file belonged to the identity just replaced.
        std::error_code ec;
        fs::remove(token_file_path(root), ec);
        token = std::move(c.device.deviceToken);
    }
    return sync_token_store(root, token);
}

}  // namespace

Result<ClientConfig> load_client_config(const fs::path& root) {
    std::lock_guard token_lock(token_mutex());
    ClientConfig c;
    TokenFile token_file;
    {
        const ConfigLock lock = ConfigLock::for_reading(root);
        AMBREL_TRY_ASSIGN(c, load_file_locked(root));
        token_file = read_token_file_locked(root);
    }
    c.device.deviceToken = resolve_token(root, c.device.deviceToken, token_file);
    return c;
}

Result<ClientConfig> load_client_config_file(const fs::path& root) {
    const ConfigLock lock = ConfigLock::for_reading(root);
    return load_file_locked(root);
}

Status save_client_config(const fs::path& root, const ClientConfig& c) {
    AMBREL_TRY(save_identity(root, &c, nullptr));
    return {};
}

Result<ClientConfig> update_client_config(const fs::path& root, const std::function<Status(ClientConfig&)>& change) {
    AMBREL_TRY_ASSIGN(const ConfigLock lock, ConfigLock::for_writing(root));
    AMBREL_TRY_ASSIGN(ClientConfig c, load_file_locked(root));
    const std::string file_token = c.device.deviceToken;
    AMBREL_TRY(change(c));
    c.device.deviceToken = file_token;  // not the change's to set: it stays where it is
    AMBREL_TRY(save_file_locked(root, c, true));
    return c;
}

Result<Settings> load_client_settings(const fs::path& root) {
    AMBREL_TRY_ASSIGN(ClientConfig c, load_client_config_file(root));
    return std::move(c.settings);
}

Status write_client_settings(const fs::path& root, const Settings& s) {
    AMBREL_TRY(update_client_config(root, [&s](ClientConfig& c) -> Status {
        c.settings = s;
        return {};
    }));
    return {};
}

Result<TokenStoreStep> save_device_identity(const fs::path& root, std::string_view deviceId,
                                            std::string_view deviceName, std::string_view deviceToken) {
    return save_identity(root, nullptr, [&](ClientConfig& c) {
        c.device = DeviceIdentity{std::string(deviceId), std::string(deviceName), std::string(deviceToken)};
    });
}

Status clear_device_identity(const fs::path& root) {
    AMBREL_TRY(save_identity(root, nullptr, [](ClientConfig& c) { c.device = DeviceIdentity{}; }));
    return {};
}

}  // namespace ambrel
