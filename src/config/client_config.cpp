#include "config/client_config.h"

#include <cstdio>

#include <cerrno>
#include <mutex>

#include "config/keldo_config.h"
#include "platform/fs.h"
#include "core/text.h"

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

// Serialises every read-modify-write of client-config.json in the process.
std::mutex& config_mutex() {
    static std::mutex m;
    return m;
}

fs::path data_dir(const fs::path& root) { return root / "data"; }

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
    std::lock_guard lock(config_mutex());
    return load_locked(root);
}

Status save_client_config(const fs::path& root, const ClientConfig& c) {
    std::lock_guard lock(config_mutex());
    return save_locked(root, c);
}

Result<ClientConfig> update_client_config(const fs::path& root, const std::function<Status(ClientConfig&)>& change) {
    std::lock_guard lock(config_mutex());
    auto c = load_locked(root);
    if (!c) return c;
    AMBREL_TRY(change(*c));
    AMBREL_TRY(save_locked(root, *c));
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
