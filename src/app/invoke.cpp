#include "app/invoke.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace ambrel {

Reply invoke_command(CommandTable table, std::string_view name, Payload payload, std::shared_ptr<AppHandle> app,
                     std::shared_ptr<WindowHandle> window) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Reply> reply;
    };
    auto slot = std::make_shared<Slot>();
    CommandMessage msg{std::string(name), std::move(payload), std::move(app), std::move(window), [slot](Reply r) {
                           std::lock_guard lock(slot->m);
                           slot->reply = std::move(r);
                           slot->cv.notify_one();
                       }};
    if (!dispatch_command(table, std::move(msg))) return err_text(command_not_found(name));
    std::unique_lock lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
    return std::move(*slot->reply);
}

std::string reply_line(const Reply& reply) {
    if (reply.ok()) return "{\"ok\":" + *reply + "}";
    return "{\"err\":" + json::Value(reply.error()).dump(-1, ' ', false, json::Value::error_handler_t::replace) + "}";
}

}  // namespace ambrel
