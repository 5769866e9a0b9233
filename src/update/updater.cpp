/*
 * Turns settings into an updater, then takes a release from the endpoint's JSON reply to an
 * installed package. UpdaterBuilder settles the endpoint list and refuses bad input once, so that
 * Updater can rely on at least one endpoint and a running version that parses. The Release that
 * check returns carries the address and signature that download needs, and download hands out
 * bytes only after they verify. install works on those bytes and does not verify them again, so
 * the order is check, download, install. The same scheme rule is applied to endpoints and to
 * package addresses.
 */
#include "update/updater.h"

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/json/value.h"
#include "keldo_api/http_client.h"
#include "update/install.h"
#include "update/download.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace ambrel::update {

namespace fs = std::filesystem;

namespace {

// An exact, case-sensitive match on the scheme. With allow_http off only "https" passes; with it
// on "http" passes too, and something like "ftp" fails either way.
bool admitted(const std::string& scheme, bool allow_http) { return scheme == "https" || (allow_http && scheme == "http"); }

// Version, url and signature are required; notes and pub_date stay empty when absent. The version
// is read first because the later error names it. A reply that lists only windows-x86_64 is an
// error for a linux-x86_64 target, even when its version is no newer, since check compares
// versions afterwards.
Result<Release> read_release(const json::Value& reply, std::string_view target) {
    const std::string* version = json::string_member(reply, "version");
    if (version == nullptr) return err_text("the update endpoint's reply names no version");
    const json::Value* platforms = json::member(reply, "platforms");
    const json::Value* entry = platforms != nullptr ? json::member(*platforms, target) : nullptr;
    const std::string* url = entry != nullptr ? json::string_member(*entry, "url") : nullptr;
    const std::string* signature = entry != nullptr ? json::string_member(*entry, "signature") : nullptr;
    if (url == nullptr || signature == nullptr) {
        return err("the release {} offers no package for {}", *version, target);
    }
    Release r;
    r.version = *version;
    if (const std::string* notes = json::string_member(reply, "notes")) r.notes = *notes;
    if (const std::string* date = json::string_member(reply, "pub_date")) r.pub_date = *date;
    r.url = *url;
    r.signature = *signature;
    return r;
}

}  // namespace

std::string_view current_target() {
#ifdef _WIN32
    return "windows-x86_64";
#else
    return "linux-x86_64";
#endif
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, std::string current_version, Installation installation)
    : settings_(std::move(settings)), current_version_(std::move(current_version)),
      installation_(std::move(installation)) {}

// All or nothing: one refused endpoint leaves the earlier list in place. An empty list is accepted
// here but still overrides the settings, so build then fails for want of an endpoint.
Status UpdaterBuilder::set_endpoints(std::vector<Url> endpoints) {
    for (const Url& u : endpoints) {
        if (!admitted(u.scheme(), settings_.dangerous_insecure_transport_protocol)) {
            return err("the update endpoint {} must use HTTPS", u.text());
        }
    }
    endpoints_ = std::move(endpoints);
    return {};
}

Result<Updater> UpdaterBuilder::build() const {
    Updater u;
    u.settings_ = settings_;
    u.current_version_ = current_version_;
    u.installation_ = installation_;
    // This list passed the scheme rule in set_endpoints. The settings' own endpoints are parsed
    // and checked only in the other branch, so a malformed one goes unreported when a list was
    // set.
    if (endpoints_) {
        u.endpoints_ = *endpoints_;
    } else {
        for (const std::string& text : settings_.endpoints) {
            AMBREL_TRY_ASSIGN(Url url, Url::parse(text));
            if (!admitted(url.scheme(), settings_.dangerous_insecure_transport_protocol)) {
                return err("the update endpoint {} must use HTTPS", url.text());
            }
            u.endpoints_.push_back(std::move(url));
        }
    }
    if (u.endpoints_.empty()) return err_text("no update endpoint is configured");
    // check takes the parsed version without testing it again and depends on this refusal.
    if (!parse_version(current_version_)) return err("the running version {} is not a version", current_version_);
    return u;
}

Result<std::optional<Release>> Updater::check() const {
    const Version running = parse_version(current_version_).value();
    std::string last_error;
    // Only a failed transfer moves on to the next endpoint. If the first is unreachable and the
    // second answers 204, the result is no release; if the first answers 500, that is the error
    // and the second is not asked.
    for (const Url& endpoint : endpoints_) {
        AMBREL_TRY_ASSIGN(http::HttpClient client, build_http_client());
        http::Request request{"GET", endpoint.text(), {{"Accept", "application/json"}}, std::nullopt};
        http::SendResult sent = client.send(request);
        if (const auto* failure = std::get_if<http::TransferError>(&sent)) {
            last_error = fmt::format("the update endpoint could not be reached: {}", failure->description);
            continue;  // the next endpoint may answer
        }
        const http::Response& reply = std::get<http::Response>(sent);
        if (reply.status == 204) return std::optional<Release>{};
        if (reply.status < 200 || reply.status > 299) return err("the update endpoint answered HTTP {}", reply.status);
        if (reply.body_error) return err("the update endpoint's reply could not be read: {}", reply.body_error->description);
        auto value = json::parse_value(reply.body);
        if (!value) return err("the update endpoint's reply is not a release: {}", value.error());
        AMBREL_TRY_ASSIGN(Release release, read_release(*value, installation_.target));
        auto offered = parse_version(release.version);
        if (!offered) return err("the update endpoint's reply is not a release: {}", offered.error());
        // Equal counts as nothing new, and so does older: running 1.4.0, an offer of 1.4.0 or
        // 1.3.9 gives none and 1.5.0 gives the release.
        if (compare(*offered, running) <= 0) return std::optional<Release>{};
        return std::optional<Release>{std::move(release)};
    }
    // Reached only when each endpoint failed in transfer; the last one's error is reported.
    return err_text(last_error);
}

Result<std::string> Updater::download(const Release& release) const {
    // Checked before anything is fetched: without a key nothing could ever be verified.
    AMBREL_TRY_ASSIGN(const PublicKey key, parse_manifest_pubkey(settings_.pubkey));
    AMBREL_TRY_ASSIGN(const Signature signature, parse_release_signature(release.signature));
    // This address comes from the endpoint's reply and not from the settings, so it has to meet
    // the scheme rule on its own.
    AMBREL_TRY_ASSIGN(const Url url, Url::parse(release.url));
    if (!admitted(url.scheme(), settings_.dangerous_insecure_transport_protocol)) {
        return err("the update package {} must be downloaded over HTTPS", release.url);
    }
    AMBREL_TRY_ASSIGN(std::string package,
                      download_package(release.url, settings_.dangerous_insecure_transport_protocol, kMaxPackageBytes));
    // The whole package is in memory by now. A failed check returns here, and the caller gets the
    // error without the bytes.
    AMBREL_TRY(verify(key, signature, package));
    return package;
}

// Takes the bytes as given, so pass only what download returned for this same release.
Status Updater::install(const Release& release, std::string_view package) const {
    return install_package(installation_, release, package);
}

Status Updater::download_and_install(const Release& release) const {
    AMBREL_TRY_ASSIGN(const std::string package, download(release));
    return install(release, package);
}

}  // namespace ambrel::update
