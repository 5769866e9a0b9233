// The log and cache commands: the client log read back or exported, and the cache
// emptied. Reading runs on the blocking pool; clearing is quick and runs in the dispatcher.
#include "app/commands.h"
#include "desktop/client_logs.h"

namespace ambrel {

std::vector<Command> log_commands() {
    return {
        {"read_client_logs", RunMode::AsyncBlocking, {},
         [](const Args&, const CallContext&) -> Result<Answer> {
             AMBREL_TRY_ASSIGN(std::string text, read_client_logs_blocking());
             return Answer(std::move(text));
         }},
        {"export_client_logs", RunMode::AsyncBlocking, {},
         [](const Args&, const CallContext&) -> Result<Answer> {
             AMBREL_TRY_ASSIGN(std::string path, export_client_logs_blocking());
             return Answer(std::move(path));
         }},
        {"clear_client_cache", RunMode::Sync, {},
         [](const Args&, const CallContext&) -> Result<Answer> {
             AMBREL_TRY_ASSIGN(std::uint64_t removed, clear_client_cache());
             return Answer(removed);
         }},
    };
}

}  // namespace ambrel
