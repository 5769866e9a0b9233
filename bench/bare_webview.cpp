// The baseline of the start-up benchmark: a bare GTK + WebKitGTK window of the client's
// size that serves the same page files through a custom scheme of its own (from the
// directory given) and prints "ready" once the page's own script has run.
//
//   ambrel-bare-webview PAGE-DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "page_ready.h"

namespace {

std::string g_dir;

// Matches the ending with case, so "/a.css" gives text/css while "/a.CSS" falls through to the
// generic binary type.
const char* mime_of(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".js")) return "text/javascript";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // The path keeps its leading slash, so it joins straight onto g_dir: "/srv/page" and "/" give
    // "/srv/page/index.html".
    if (path.empty() || path == "/") path = "/index.html";
    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents((g_dir + path).c_str(), &bytes, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes over the bytes and releases them with g_free; the request holds its own
    // reference, so the one made here is dropped below.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
    g_object_unref(stream);
}

void on_ready(WebKitUserContentManager*, gpointer, gpointer) {
    // The script's own flag lasts for one document only; this one holds for the whole process.
    static bool told = false;
    if (told) return;
    told = true;
    std::printf("ready\n");
    // Stdout into a pipe is block-buffered, so without the flush a waiting reader would see the
    // line only at exit.
    std::fflush(stdout);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: ambrel-bare-webview PAGE-DIR\n"), 2;
    g_dir = argv[1];
    gtk_init(nullptr, nullptr);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The function comes first in the same script, because the observer calls it by name.
    const std::string script = std::string("window.__benchReady = function () {"
                                           " window.webkit.messageHandlers.benchReady.postMessage('ready'); };") +
                               ambrel::bench::kPageReadyObserver;
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, so no message can slip in between; the signal
    // detail must equal the registered name.
    g_signal_connect(content, "script-message-received::benchReady", G_CALLBACK(on_ready), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "benchReady");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 1000);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    // Both properties can be set only at construction, hence g_object_new.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
