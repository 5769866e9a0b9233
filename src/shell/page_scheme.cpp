// The page's scheme: the web context that serves the embedded files, with their
// policy, and keeps the web view on the application's own pages. The engine's own
// files lie under the application data directory.
#include "shell/gtk_internal.h"

namespace ambrel::shell::gtk {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
    ErrorRef e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message));
    webkit_uri_scheme_request_finish_error(request, e.get());
}

// Every file from the embedded table, HTML with the policy.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    App::Impl* impl = view ? impl_of(view) : nullptr;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!impl || !impl->ctx.assets) return finish_with_error(request, "no application for this page");
    auto asset = impl->ctx.assets->serve(path ? path : "/");
    if (!asset) return finish_with_error(request, asset.error().c_str());

    const gsize size = asset->bytes.size();
    ObjectRef<GInputStream> stream;
    {
        BytesRef bytes(g_bytes_new(asset->bytes.data(), size));
        stream.reset(g_memory_input_stream_new_from_bytes(bytes.get()));
    }
    ObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    if (asset->mime_type == "text/html") {
        std::vector<std::string> hashes = impl->ctx.assets->global_hashes();
        hashes.insert(hashes.end(), asset->csp_hashes.begin(), asset->csp_hashes.end());
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    content_security_policy(impl->ctx.config.csp, hashes).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Without the application data directory start-up is about to fail, and the engine
// keeps nothing on disk.
ObjectRef<WebKitWebsiteDataManager> website_data_manager(const std::optional<std::filesystem::path>& app_data) {
    if (!app_data) return ObjectRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    const std::string data = (*app_data / "data" / "webview").string();
    const std::string cache = (*app_data / "data" / "webview-cache").string();
    return ObjectRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

}  // namespace

bool is_local_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(page_prefix()); }

App::Impl* impl_of(WebKitWebView* view) {
    return static_cast<App::Impl*>(g_object_get_data(G_OBJECT(view), "ambrel-app"));
}

WebKitWebContext* web_context(const std::optional<std::filesystem::path>& app_data) {
    // Kept for the whole process (the engine's processes belong to it).
    static WebKitWebContext* const context = [&app_data] {
        auto data = website_data_manager(app_data);
        WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data.get());
        const std::string scheme(kPageScheme);
        webkit_web_context_register_uri_scheme(c, scheme.c_str(), serve_page_file, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return c;
    }();
    return context;
}

// The page stays the application's own: no navigation to another origin, no new
// windows, so no remote page can ever reach the commands.
gboolean keep_to_own_pages(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_local_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace ambrel::shell::gtk
