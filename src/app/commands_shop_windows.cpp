// The shop and task browser windows: both bodies run their opener script on the
// blocking pool and wait for it.
#include "app/commands.h"
#include "desktop/shop_windows.h"

namespace ambrel {

namespace {
Result<Answer> null_or_error(Status s) {
    AMBREL_TRY(std::move(s));
    return Answer(nullptr);
}
}  // namespace

std::vector<Command> shop_window_commands() {
    return {
        {"open_shop_window",
         RunMode::AsyncBlocking,
         {{"appId", ArgKind::Text}, {"sellerNick", ArgKind::Text}, {"platform", ArgKind::Text}},
         [](const Args& args, const CallContext&) {
             return null_or_error(
                 open_shop_window_blocking(args.text("appId"), args.text("sellerNick"), args.text("platform")));
         }},
        {"open_task_window",
         RunMode::AsyncBlocking,
         {{"taskId", ArgKind::Text}},
         [](const Args& args, const CallContext&) {
             return null_or_error(open_task_window_blocking(args.text("taskId")));
         }},
    };
}

}  // namespace ambrel
