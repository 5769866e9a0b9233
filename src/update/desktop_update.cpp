/*
 * Answers whether a newer client is offered, and installs it. A check asks the same URL twice: a
 * request of its own supplies the mandatory flag and the notes, while the updater decides whether
 * there is an offer and which version it is. Installing makes only the updater's request, then
 * downloads, installs and asks for a restart. Nothing is kept between the two commands, so
 * installing acts on what the endpoint offers at that moment, not on an earlier check.
 */
#include "update/desktop_update.h"

#include <fmt/format.h>

#include "build_settings.h"
#include "config/keldo_config.h"
#include "core/text.h"
#include "keldo_api/http_client.h"
#include "update/updater.h"

namespace ambrel {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// The configured updater with the one update URL as its endpoint list; the texts of the
/// URL parser and of the updater as the commands answer them.
Result<update::Updater> configured_updater(const UpdaterAccess& app, const std::string& url) {
    auto parsed = update::Url::parse(url);
    if (!parsed) return err("升级地址无效: {}", parsed.error());
    AMBREL_TRY_ASSIGN(update::UpdaterBuilder builder, app.builder());
    AMBREL_TRY(builder.set_endpoints({std::move(parsed).value()}));
    return builder.build();
}

}  // namespace

std::string_view running_version() { return build::kVersion; }

std::string desktop_update_url(std::string_view version) {
    // Trailing slashes go before the query is added, so an endpoint ending in "/updates//" yields
    // "/updates?channel=stable&current_version=1.2.3" for version 1.2.3.
    std::string endpoint = desktop_updates_endpoint();
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return fmt::format("{}?channel=stable&current_version={}", endpoint, version);
}

bool mandatory_header_value(std::string_view value) {
    if (value == "1") return true;
    // The length test keeps the index inside "true" and rules out longer values. Nothing is
    // trimmed, so "TRUE" counts but " true" does not.
    if (value.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (ascii_lower(value[i]) != "true"[i]) return false;
    return true;
}

std::string update_json_error_text(std::string_view parse_error) { return fmt::format("升级响应非 JSON: {}", parse_error); }

Result<DesktopUpdateCheck> fetch_desktop_update_info(std::string_view url) {
    AMBREL_TRY_ASSIGN(http::HttpClient client, build_http_client());
    http::SendResult sent = client.send({"GET", std::string(url), {}, std::nullopt});
    if (const auto* failure = std::get_if<http::TransferError>(&sent)) {
        return err("请求升级接口失败: {}", failure->description);
    }
    const http::Response& reply = std::get<http::Response>(sent);
    DesktopUpdateCheck check;
    // Has to come before the general 2xx handling: a 204 means no offer and returns the defaults,
    // without looking at the header.
    if (reply.status == 204) return check;
    if (reply.status < 200 || reply.status > 299) return err("升级接口 HTTP {}", reply.status);
    // Tested after the status, so an error reply whose body also broke off is reported by its HTTP
    // status.
    if (reply.body_error) return err("读取升级响应失败: {}", reply.body_error->description);
    const auto header = reply.header("X-Rpa-Mandatory");
    // Read before the body is examined, so a 2xx reply with an empty body still carries its
    // mandatory flag.
    check.mandatory = header.has_value() && mandatory_header_value(*header);
    if (text::trim(reply.body).empty()) return check;
    auto body = json::parse_value(reply.body);
    if (!body) return err_text(update_json_error_text(body.error()));
    check.body = std::move(body).value();
    return check;
}

json::Ordered desktop_update_info_to_json(const DesktopUpdateInfo& info) {
    json::Ordered o = json::Ordered::object();
    o["available"] = info.available;
    o["currentVersion"] = info.currentVersion;
    // An absent version or note is written as null, so the page finds the same keys in every
    // answer.
    o["version"] = info.version ? json::Ordered(*info.version) : json::Ordered(nullptr);
    o["notes"] = info.notes ? json::Ordered(*info.notes) : json::Ordered(nullptr);
    o["mandatory"] = info.mandatory;
    o["updateUrl"] = info.updateUrl;
    return o;
}

Result<DesktopUpdateInfo> check_desktop_update(const UpdaterAccess& app) {
    const std::string version(running_version());
    const std::string url = desktop_update_url(version);
    // If this request fails, the check ends here and the updater is not asked.
    AMBREL_TRY_ASSIGN(const DesktopUpdateCheck own, fetch_desktop_update_info(url));
    AMBREL_TRY_ASSIGN(const update::Updater updater, configured_updater(app, url));

    DesktopUpdateInfo info;
    info.currentVersion = version;
    info.updateUrl = url;
    auto offered = updater.check();
    // A body holding the JSON literal null counts as no body here as well, because it parses to
    // the same null value.
    if (!offered) {
        // An endpoint that said nothing (no body) has nothing on offer, whatever the
        // updater made of it.
        if (own.body.is_null()) return info;
        return err("检查更新失败: {}", offered.error());
    }
    if (!offered->has_value()) return info;
    info.available = true;
    info.version = (*offered)->version;
    // The updater's release gives the version, but the notes come from this client's own reply. An
    // offer without notes gets an empty string, so null notes occur only when nothing is offered.
    const std::string* notes = json::string_member(own.body, "notes");
    info.notes = notes != nullptr ? *notes : std::string();
    info.mandatory = own.mandatory;
    return info;
}

Status install_desktop_update(const UpdaterAccess& app) {
    const std::string url = desktop_update_url(running_version());
    AMBREL_TRY_ASSIGN(const update::Updater updater, configured_updater(app, url));
    AMBREL_TRY_ASSIGN(const std::optional<update::Release> offered, updater.check());
    // Having no offer is an error for this command, whereas the check answers it as a normal
    // result with available false.
    if (!offered) return err_text("当前已是最新版本");
    if (auto installed = updater.download_and_install(*offered); !installed) {
        return err("下载或安装更新失败: {}", installed.error());
    }
    // Reached only after a successful installation; every failure above returns first and leaves
    // the running client as it is.
    app.restart();
    return {};
}

}  // namespace ambrel
