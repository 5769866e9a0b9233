#include "config/client_config.h"

#include <cstdio>

#include <cerrno>
#include <mutex>
#include <optional>

#include "config/keldo_config.h"
#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/fs.h"

namespace ambrel {

namespace fs = std::filesystem;

CredentialKey device_token_key() { return CredentialKey{"com.qm.ambrel", "device-token"}; }

Status read_into(const json::Node& n, const json::Context& ctx, DeviceIdentity& out) {
    return json::read_record(n, ctx, "DeviceIdentity",
                             {json::field("deviceId", out.deviceId), json::field("deviceName", out.deviceName),
                              json::field("deviceToken", out.deviceToken)});
}

Status read_into(const json::Node& n, const json::Context& ctx, ClientConfig& out) {
    return json::read_record(n, ctx, "ClientConfig",
                             {json::required("version", out.version), json::field("settings", out.settings),
                              json::field("device", out.device)});
}

Result<ClientConfig> deserialize_client_config(std::string_view text) { return json::read_text<ClientConfig>(text); }

Result<DeviceIdentity> deserialize_device_identity(std::string_view text) {
    return json::read_text<DeviceIdentity>(text);
}

json::Ordered serialize_device_identity(const DeviceIdentity& d) {
    json::Ordered o = json::Ordered::object();
    o["deviceId"] = d.deviceId;
    o["deviceName"] = d.deviceName;
    o["deviceToken"] = d.deviceToken;
    return o;
}

Result<std::string> client_config_file_text(const ClientConfig& c) {
    DeviceIdentity device = c.device;
    device.deviceToken.clear();  // the token belongs to the credential store
    json::Ordered doc = json::Ordered::object();
    doc["version"] = c.version;
    doc["settings"] = serialize_settings(c.settings);
    doc["device"] = serialize_device_identity(device);
    try {
        return doc.dump(2);
    } catch (const std::exception& e) {
        return err_text(e.what());
    }
}

namespace {

fs::path data_dir(const fs::path& root) { return root / "data"; }

// Serialises every load, save and read-modify-write of client-config.json for its whole
// cycle: the threads of this process through a mutex, other processes (a second client,
// the command runner) through an advisory lock on data/client-config.lock. Without the
// latter, two processes writing the one client-config.tmp leave a mixture behind.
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

std::string errno_text(int e) { return fsx::describe(std::error_code(e, std::generic_category())); }

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The store step of a save: the entry follows the token.
Status sync_token_store(const std::string& token) {
    auto store = credential_store();
    if (is_bound_device_token(token)) return store->set(device_token_key(), token);
    return store->remove(device_token_key());
}

Status save_locked(const fs::path& root, const ClientConfig& c, Status* store_outcome = nullptr) {
    const fs::path dir = data_dir(root);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err_text(fsx::describe(ec));

    auto text = client_config_file_text(c);
    if (!text) return err("写入 client-config 失败: {}", text.error());
    const fs::path tmp = dir / "client-config.tmp";
    // Flushed before the rename, so a power cut never leaves an empty client-config.json.
    if (auto s = fsx::write_file_synced(tmp, *text); !s) return err("写入 client-config 失败: {}", s.error());
    if (::rename(tmp.c_str(), (dir / "client-config.json").c_str()) != 0) return err_text(errno_text(errno));
    fsx::sync_directory(dir);

    // Only once the file is in place. A refusing store leaves the token with the
    // caller's configuration for this command; it goes into no file.
    Status stored = sync_token_store(c.device.deviceToken);
    if (store_outcome) *store_outcome = std::move(stored);
    return {};
}

std::string store_token_or_empty() {
    auto token = credential_store()->read(device_token_key());
    if (!token || !token->has_value()) return {};
    return **token;
}

Result<ClientConfig> migrate_locked(const fs::path& root) {
    const fs::path dir = data_dir(root);
    const fs::path settings_file = dir / "client-settings.json";
    const fs::path device_file = dir / "device.json";
    const fs::path token_file = dir / "device-token";

    ClientConfig c;
    bool any = false;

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

    bool token_from_file = false;
    std::string stored = store_token_or_empty();
    if (is_bound_device_token(stored)) {
        c.device.deviceToken = std::move(stored);
    }
    const bool token_file_present = present(token_file);
    if (token_file_present) any = true;
    if (c.device.deviceToken.empty() && token_file_present) {
        if (auto text = fsx::read_file(token_file); text && text::is_valid_utf8(*text)) {
            const std::string_view trimmed = text::trim(*text);
            if (is_bound_device_token(trimmed)) {
                c.device.deviceToken = std::string(trimmed);
                token_from_file = true;
            }
        }
    }

    if (!any) return c;

    Status store_outcome;
    AMBREL_TRY(save_locked(root, c, &store_outcome));

    const fs::path backup = dir / "legacy-backup";
    std::error_code ec;
    fs::create_directories(backup, ec);
    for (const fs::path& f : {settings_file, device_file}) {
        if (present(f)) fs::rename(f, backup / f.filename(), ec);
    }
    // The older token file is the only copy of its token until the store holds it.
    if (token_file_present && !(token_from_file && !store_outcome.ok())) fs::remove(token_file, ec);
    return c;
}

Result<ClientConfig> load_locked(const fs::path& root) {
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

    if (!c.device.deviceToken.empty()) {
        // A file of an older client that kept the token there: move the token into the
        // store and rewrite the file without it. While the store refuses a usable token
        // the file keeps it, so the token is not lost, and the next load tries again.
        bool store_refused = false;
        if (is_bound_device_token(c.device.deviceToken))
            store_refused = !credential_store()->set(device_token_key(), c.device.deviceToken).ok();
        if (!store_refused) (void)save_locked(root, c);
        return c;
    }
    c.device.deviceToken = store_token_or_empty();
    return c;
}

}  // namespace

Result<ClientConfig> load_client_config(const fs::path& root) {
    const ConfigLock lock = ConfigLock::for_reading(root);
    return load_locked(root);
}

Status save_client_config(const fs::path& root, const ClientConfig& c) {
    AMBREL_TRY_ASSIGN(const ConfigLock lock, ConfigLock::for_writing(root));
    return save_locked(root, c);
}

Result<ClientConfig> update_client_config(const fs::path& root, const std::function<Status(ClientConfig&)>& change) {
    AMBREL_TRY_ASSIGN(const ConfigLock lock, ConfigLock::for_writing(root));
    AMBREL_TRY_ASSIGN(ClientConfig c, load_locked(root));
    AMBREL_TRY(change(c));
    AMBREL_TRY(save_locked(root, c));
    return c;
}

Result<Settings> load_client_settings(const fs::path& root) {
    auto c = load_client_config(root);
    if (!c) return std::move(c).take_error();
    return std::move(c->settings);
}

Status write_client_settings(const fs::path& root, const Settings& s) {
    auto r = update_client_config(root, [&s](ClientConfig& c) -> Status {
        c.settings = s;
        return {};
    });
    if (!r) return std::move(r).take_error();
    return {};
}

Status save_device_identity(const fs::path& root, std::string_view deviceId, std::string_view deviceName,
                            std::string_view deviceToken) {
    auto r = update_client_config(root, [&](ClientConfig& c) -> Status {
        c.device = DeviceIdentity{std::string(deviceId), std::string(deviceName), std::string(deviceToken)};
        return {};
    });
    if (!r) return std::move(r).take_error();
    return {};
}

Status clear_device_identity(const fs::path& root) {
    auto r = update_client_config(root, [](ClientConfig& c) -> Status {
        c.device = DeviceIdentity{};
        return {};
    });
    if (!r) return std::move(r).take_error();
    return {};
}

}  // namespace ambrel
