/*
 * Adds two ways of calling on top of the dispatcher: one that also answers unknown names, and one
 * built on it that blocks until the reply has been put in a shared slot.
 */
#include "app/invoke.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace ambrel {

void start_command(CommandTable table, std::string_view name, Payload payload, std::function<void(Reply)> answer,
                   std::shared_ptr<AppHandle> app, std::shared_ptr<WindowHandle> window) {
    // The message takes the channel only if the name is known; keep a copy for the other case.
    auto channel = std::make_shared<std::function<void(Reply)>>(std::move(answer));
    // The message owns a copy of the name because a pooled call can outlast the caller's view.
    CommandMessage msg{std::string(name), std::move(payload), std::move(app), std::move(window),
                       [channel](Reply r) { (*channel)(std::move(r)); }};
    if (!dispatch_command(table, std::move(msg))) (*channel)(err_text(command_not_found(name)));
}

Reply invoke_command(CommandTable table, std::string_view name, Payload payload, std::shared_ptr<AppHandle> app,
                     std::shared_ptr<WindowHandle> window) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Reply> reply;
    };
    // Shared with the callback, which may still be unlocking or notifying when the waiter wakes
    // and returns.
    auto slot = std::make_shared<Slot>();
    start_command(
        table, name, std::move(payload),
        [slot](Reply r) {
            std::lock_guard lock(slot->m);
            slot->reply = std::move(r);
            slot->cv.notify_one();
        },
        std::move(app), std::move(window));
    std::unique_lock lock(slot->m);
    // A synchronous command has already replied by now; the predicate sees that, so the early
    // notification is not missed. There is no time limit.
    slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
    return std::move(*slot->reply);
}

std::string reply_line(const Reply& reply) {
    // The success value is already JSON and is pasted in, while the error is plain text and needs
    // quoting: a"b gives {"err":"a\"b"}. Invalid UTF-8 is replaced instead of throwing.
    if (reply.ok()) return "{\"ok\":" + *reply + "}";
    return "{\"err\":" + json::Value(reply.error()).dump(-1, ' ', false, json::Value::error_handler_t::replace) + "}";
}

}  // namespace ambrel
