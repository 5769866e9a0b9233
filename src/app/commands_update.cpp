// The desktop update commands. The check's own request runs on the blocking pool like
// every platform request; the install downloads there too, then asks for the restart.
#include "app/commands.h"
#include "update/desktop_update.h"

namespace ambrel {

namespace {

UpdaterAccess access_of(const CallContext& call) {
    std::shared_ptr<AppHandle> app = call.app;
    return UpdaterAccess{[app]() -> Result<update::UpdaterBuilder> {
                             if (!app) return err_text("updates are not available in this build");
                             return app->updater_builder();
                         },
                         [app] {
                             if (app) app->restart();
                         }};
}

}  // namespace

std::vector<Command> update_commands() {
    return {
        {"check_desktop_update", RunMode::AsyncBlocking, {},
         [](const Args&, const CallContext& call) -> Result<Answer> {
             AMBREL_TRY_ASSIGN(const DesktopUpdateInfo info, check_desktop_update(access_of(call)));
             return desktop_update_info_to_json(info);
         }},
        {"install_desktop_update", RunMode::AsyncBlocking, {},
         [](const Args&, const CallContext& call) -> Result<Answer> {
             AMBREL_TRY(install_desktop_update(access_of(call)));
             return Answer(nullptr);
         }},
    };
}

}  // namespace ambrel
