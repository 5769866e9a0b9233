#pragma once
// The updater of the application shell: asks an update endpoint whether a newer client
// is offered, downloads the package for this installation, checks its signature against
// the configured public key, and installs it. Nothing that fails the signature check is
// ever installed, and a failed install leaves the installed client as it was.
//
// The endpoint answers 204 when there is nothing new, or 200 with a release:
//   {"version": "X.Y.Z", "notes": "...", "pub_date": "RFC 3339",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}, "windows-x86_64": {...}}}
// where `signature` is the base64 of the package's minisign signature file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ambrel::update {

/// The manifest's update settings.
struct UpdaterSettings {
    std::string pubkey;  // base64 of the public-key file; empty: nothing can be installed
    bool dangerous_insecure_transport_protocol = false;
    std::vector<std::string> endpoints;
};

/// What is installed and where: the package key of this build and the executable that an
/// update replaces.
struct Installation {
    std::string target;  // "linux-x86_64" or "windows-x86_64"
    std::filesystem::path executable;
};

/// The package key of the running build.
std::string_view current_target();

/// An endpoint or download address, read by the host's URL parser (libcurl's on Linux,
/// WinHTTP's on Windows; see download.h).
class Url {
public:
    /// The parser's own text on failure.
    static Result<Url> parse(std::string_view text);
    const std::string& text() const { return text_; }
    const std::string& scheme() const { return scheme_; }

private:
    std::string text_;
    std::string scheme_;
};

/// A release on offer for this installation.
struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // the package to download
    std::string signature;  // base64 of its signature file
};

class Updater {
public:
    /// No release newer than the running version (none), a newer release, or an error.
    Result<std::optional<Release>> check() const;

    /// The package's bytes, after its signature verified against the public key.
    Result<std::string> download(const Release& release) const;

    /// Installs a verified package: on Linux the executable inside replaces the installed
    /// one by an atomic rename.
    Status install(const Release& release, std::string_view package) const;

    /// download, then install.
    Status download_and_install(const Release& release) const;

private:
    friend class UpdaterBuilder;
    UpdaterSettings settings_;
    std::string current_version_;
    Installation installation_;
    std::vector<Url> endpoints_;
};

class UpdaterBuilder {
public:
    UpdaterBuilder(UpdaterSettings settings, std::string current_version, Installation installation);

    /// Replaces the endpoint list. An endpoint that is not HTTPS is refused unless the
    /// settings admit plain HTTP.
    Status set_endpoints(std::vector<Url> endpoints);

    /// The updater; fails without an endpoint or with a running version that is not one.
    Result<Updater> build() const;

private:
    UpdaterSettings settings_;
    std::string current_version_;
    Installation installation_;
    std::optional<std::vector<Url>> endpoints_;
};

/// The largest package the updater downloads.
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;

}  // namespace ambrel::update
