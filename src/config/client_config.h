#pragma once
// The client configuration file data/client-config.json: the operator's settings and
// the device identity. The identity's token lives in the credential store, never in the
// file. Reading migrates the older layout of separate files once; writing goes through
// data/client-config.tmp and a rename, so a reader never sees half a file.
//
// Every load, save and read-modify-write holds one lock for its whole cycle, across the
// threads of this process and across processes (an advisory lock on
// data/client-config.lock), so that the settings commands (main thread) and binding,
// unbinding and claims (blocking pool), in this client or another, never lose each
// other's changes.
//
// Only the operations that use the identity ask the credential store, and none of them
// holds the file's lock meanwhile: the settings commands run on the main thread and must
// never wait on the store (a D-Bus call on Linux). No token is lost while the store is
// unavailable: a token that only a file holds (an older client's client-config.json, the
// older layout's data/device-token) stays there, and is read from there, until the store
// has it; a newly saved token the store refuses is kept in memory for the rest of the
// process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "core/json/record.h"
#include "core/json/value.h"
#include "core/result.h"
#include "platform/credential_store.h"

namespace ambrel {

struct DeviceIdentity {
    std::string deviceId;
    std::string deviceName;
    std::string deviceToken;  // in memory only; the file always holds ""

    bool operator==(const DeviceIdentity&) const = default;
};

struct ClientConfig {
    std::uint32_t version = 1;
    Settings settings;
    DeviceIdentity device;

    bool operator==(const ClientConfig&) const = default;
};

/// The credential-store entry of the device token.
CredentialKey device_token_key();

Status read_into(const json::Node& n, const json::Context& ctx, DeviceIdentity& out);
/// The record writer (the keys of `serialize_device_identity`), for records that hold it.
void to_json(json::Ordered& out, const DeviceIdentity& d);
/// `version` is required; the positional form needs at least it.
Status read_into(const json::Node& n, const json::Context& ctx, ClientConfig& out);

Result<ClientConfig> deserialize_client_config(std::string_view text);
Result<DeviceIdentity> deserialize_device_identity(std::string_view text);

/// The three keys in declaration order, the token as it is in memory.
json::Ordered serialize_device_identity(const DeviceIdentity& d);

/// The file form: two-space pretty JSON in declaration order, `deviceToken` empty, no
/// newline after the last brace. Fails only for text that is not UTF-8.
Result<std::string> client_config_file_text(const ClientConfig& c);

/// The configuration under `root` (the application data directory), with the identity's
/// token: the one the store refused earlier in this process, else an older client's
/// token from the file (moved into the store when it takes it), else the store's entry,
/// else the older layout's data/device-token. Asks the store at most once. Without
/// client-config.json the older layout is migrated (when any of its files exists). An
/// unreadable or unparsable file is an error, never defaults.
Result<ClientConfig> load_client_config(const std::filesystem::path& root);

/// The configuration as the file holds it, without asking the credential store: the
/// identity's token is the one an older client may have left in the file (normally
/// empty). Migrates as `load_client_config` does, leaving data/device-token in place.
Result<ClientConfig> load_client_config_file(const std::filesystem::path& root);

/// How a save left the token's credential-store entry.
struct TokenStoreStep {
    /// The store refused to set or remove the entry; the token the save gave is then
    /// what this process's loads give, until the next identity save.
    bool refused = false;
    std::string reason;  // the store's error text (never the token)
};

/// Writes `c` whole, then sets the credential-store entry to its token (when it has the
/// platform's form) or removes it. A store that refuses does not fail the save: the token
/// then lives in this process's memory; it is never written to a file.
Status save_client_config(const std::filesystem::path& root, const ClientConfig& c);

/// The settings of the file; the credential store is not asked.
Result<Settings> load_client_settings(const std::filesystem::path& root);

/// Replaces the stored settings by `s`; version and identity stay as they are in the
/// file; the credential store is not asked.
Status write_client_settings(const std::filesystem::path& root, const Settings& s);

/// Replaces the stored identity by the three texts as given; the token goes to the
/// credential store only. Says whether the store refused it.
Result<TokenStoreStep> save_device_identity(const std::filesystem::path& root, std::string_view deviceId,
                                            std::string_view deviceName, std::string_view deviceToken);

/// Empties the stored identity; the save removes the token's store entry.
Status clear_device_identity(const std::filesystem::path& root);

/// One read-modify-write cycle under the configuration lock: load the file, `change`
/// (an error ends the cycle before anything is written), save. The credential store is
/// neither asked nor changed: the identity's token stays where it is (a token an older
/// client left in the file is written back), whatever `change` does with it. Gives the
/// saved configuration as the file holds it. `change` must not call the loading or
/// saving functions of this header.
Result<ClientConfig> update_client_config(const std::filesystem::path& root,
                                          const std::function<Status(ClientConfig&)>& change);

}  // namespace ambrel
