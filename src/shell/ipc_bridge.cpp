// The page's bridge: the scripts injected into every page, the message handler that
// takes the page's calls, the routing of a call to the client's commands or to the
// shell's plugin commands (checked against the permission authority), the answers,
// and the events the page listens for.
#include "core/json/value.h"
#include "shell/gtk_internal.h"

namespace ambrel::shell {

namespace gtk {

namespace {

constexpr const char* kIpcHandler = "ambrelIpc";

// A reply to one call of the page. WebKit's objects are only touched on the main
// thread, the last release included.
class ReplyChannel {
public:
    ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(add_ref(context)) {}
    ~ReplyChannel() {
        post_to_main([reply = reply_.release(), context = context_.release()] {
            ScriptReplyRef r(reply);
            ObjectRef<JSCContext> c(context);
        });
    }
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    // "1" + JSON of the value, or "0" + the error text: the page's invoke unwraps it.
    void send(const Reply& r) {
        if (sent_) return;
        sent_ = true;
        const std::string text = r ? "1" + *r : "0" + r.error();
        BytesRef bytes(g_bytes_new(text.data(), text.size()));
        ObjectRef<JSCValue> value(jsc_value_new_string_from_bytes(context_.get(), bytes.get()));
        webkit_script_message_reply_return_value(reply_.get(), value.get());
    }

private:
    ScriptReplyRef reply_;
    ObjectRef<JSCContext> context_;
    bool sent_ = false;
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    ObjectRef<JSCValue> v(jsc_value_object_get_property(object, name));
    if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
    CharsRef s(jsc_value_to_string(v.get()));
    return std::string(s.get());
}

bool bool_property(JSCValue* object, const char* name) {
    ObjectRef<JSCValue> v(jsc_value_object_get_property(object, name));
    return v && jsc_value_is_boolean(v.get()) && jsc_value_to_boolean(v.get());
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    auto channel = std::make_shared<ReplyChannel>(reply, jsc_value_get_context(message));
    auto answer = [channel](Reply r) {
        post_to_main([channel, r = std::move(r)] { channel->send(r); });
    };
    const auto cmd = jsc_value_is_object(message) ? string_property(message, "cmd") : std::nullopt;
    if (!cmd) {
        answer(err_text("malformed call: no command name"));
        return TRUE;
    }
    std::optional<std::string> args;
    if (!bool_property(message, "bytes")) args = string_property(message, "args").value_or("{}");
    impl->handle_call(*cmd, std::move(args), std::move(answer));
    return TRUE;
}

std::string joined(const std::vector<std::string_view>& scripts) {
    std::string out;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        if (i) out += "\n";
        out += scripts[i];
    }
    return out;
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
    UserScriptRef script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

ObjectRef<WebKitUserContentManager> make_content_manager(App::Impl& impl) {
    ObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    add_script(content.get(), joined(impl.ctx.global_scripts));
    add_script(content.get(), std::string(impl.ctx.drag_region_script));
    g_signal_connect(content.get(), (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                     G_CALLBACK(on_ipc_message), &impl);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kIpcHandler, nullptr);
    return content;
}

}  // namespace gtk

namespace {

// The application as a command holds it. A command of the blocking pool can end after
// everything else has let go of the application: its hold is then the last one, and the
// application (its window, its web view) must still be released on the main thread. The
// release is queued, never run in place: while no loop runs, the default context would
// let the pool's thread run it itself.
std::shared_ptr<App> held_on_main(std::shared_ptr<App> app) {
    if (!app) return app;
    App* raw = app.get();
    return std::shared_ptr<App>(raw, [hold = std::move(app)](App*) mutable {
        gtk::post_later([last = std::move(hold)]() mutable { last.reset(); });
    });
}

}  // namespace

void App::Impl::handle_call(const std::string& cmd, std::optional<std::string> args_json,
                            std::function<void(Reply)> answer) {
    gtk::Window& caller = *main_window;
    const bool local = caller.alive() && gtk::is_local_uri(webkit_web_view_get_uri(caller.view()));
    constexpr std::string_view plugin_prefix = "plugin:";
    if (!std::string_view(cmd).starts_with(plugin_prefix)) {
        if (!local) return answer(err("{} not allowed: calls are only taken from the application's own pages", cmd));
        Payload payload = Payload::bytes();
        if (args_json) {
            auto parsed = Payload::parse(*args_json);
            if (!parsed) return answer(err("invalid arguments for command {}: {}", cmd, parsed.error()));
            payload = std::move(*parsed);
        }
        CommandMessage msg{cmd, std::move(payload), held_on_main(self.lock()), main_window, answer};
        bool handled = false;
        try {
            handled = handler && handler(std::move(msg));
        } catch (const std::exception& e) {
            return answer(err("command {} failed unexpectedly: {}", cmd, e.what()));
        }
        if (!handled) answer(err_text(command_not_found(cmd)));
        return;
    }

    switch (ctx.authority->check(cmd, caller.label(), local)) {
        case Access::Unknown: return answer(err_text(command_not_found(cmd)));
        case Access::Denied: return answer(err_text(access_denied_text(cmd, caller.label())));
        case Access::Allowed: break;
    }
    const auto bar = cmd.find('|');
    const std::string ns = cmd.substr(plugin_prefix.size(), bar - plugin_prefix.size());
    const std::string name = cmd.substr(bar + 1);
    nlohmann::json args = nlohmann::json::object();
    if (args_json) {
        auto parsed = json::parse_value(*args_json);
        if (!parsed) return answer(err("invalid arguments for command {}: {}", cmd, parsed.error()));
        args = std::move(*parsed);
    }
    if (auto app = self.lock()) {
        std::function<void(Result<nlohmann::json>)> later = [answer](Result<nlohmann::json> r) {
            if (!r) return answer(std::move(r).take_error());
            answer(json::dump_compact(*r));
        };
        for (auto& p : plugins)
            if (p->name() == ns && p->handle_later(name, args, *app, later)) return;
    }
    std::optional<Result<nlohmann::json>> result;
    try {
        result = gtk::core_command(*this, ns, name, args, caller);
        auto app = self.lock();
        for (auto& p : plugins)
            if (!result && app && p->name() == ns) result = p->handle(name, args, *app, caller);
    } catch (const std::exception& e) {
        result = Result<nlohmann::json>(err("command {} failed unexpectedly: {}", cmd, e.what()));
    }
    if (!result) return answer(err("{} is not available in this shell", cmd));
    if (!*result) return answer(std::move(*result).take_error());
    answer(json::dump_compact(**result));
}

void App::Impl::deliver_event(const std::string& event, const nlohmann::json& payload,
                              const std::optional<std::string>& window) {
    if (!main_window || !main_window->alive()) return;
    for (const auto& [id, l] : listeners) {
        if (l.event != event) continue;
        if (window && l.window && *l.window != *window) continue;
        const nlohmann::json e = {{"event", event}, {"id", id}, {"payload", payload}};
        const std::string script = fmt::format(
            "window.{0} && window.{0}.core.__runCallback({1}, {2});", kGlobalObject, l.handler,
            e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        webkit_web_view_evaluate_javascript(main_window->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
}

}  // namespace ambrel::shell
