// The update commands of a build without the updater (the Windows build: Debian carries
// libsodium and libcurl for Linux only). Both stay in the command table and answer so.
#include "app/commands.h"

namespace ambrel {

std::vector<Command> update_commands() {
    auto unavailable = [](const Args&, const CallContext&) -> Result<Answer> {
        return err_text("updates are not available in this build");
    };
    return {
        {"check_desktop_update", RunMode::AsyncBlocking, {}, unavailable},
        {"install_desktop_update", RunMode::AsyncBlocking, {}, unavailable},
    };
}

}  // namespace ambrel
