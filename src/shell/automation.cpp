// WebDriver control of the window, built only with AMBREL_AUTOMATION (development and CI
// builds). WebKitWebDriver starts the client with --automation; the web context then
// accepts the driver's session and hands it the window's own web view, which was made as
// controlled by automation, instead of a new one.
#include "shell/gtk_internal.h"

namespace ambrel::shell::gtk {

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    return impl->main_window && impl->main_window->alive() ? impl->main_window->view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto* impl = static_cast<const App::Impl*>(data);
    // The driver matches its browserName capability against this name.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->ctx.config.main_binary_name.c_str());
    const SemVer& v = impl->ctx.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// Ending the session closes the view: the application ends as when its window is closed.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<App::Impl*>(data)->end(0); }

}  // namespace

void allow_automation(App::Impl& impl) {
    WebKitWebContext* context = web_context(impl.app_data);
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &impl);
}

void follow_automation(App::Impl& impl, WebKitWebView* view) {
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &impl);
}

}  // namespace ambrel::shell::gtk
