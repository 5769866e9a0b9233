#include "app/commands.h"

namespace ambrel {

namespace {

void append(std::vector<Command>& table, std::vector<Command> area) {
    for (auto& c : area) table.push_back(std::move(c));
}

}  // namespace

CommandTable client_commands() {
    // Each area's commands join the table when their bodies are built (one line per
    // area); until then the shell answers their names as not found.
    static const std::vector<Command> table = [] {
        std::vector<Command> t;
        append(t, window_commands());
        append(t, binding_commands());
        append(t, settings_commands());
        append(t, shop_window_commands());
        append(t, log_commands());
        append(t, task_commands());
        append(t, update_commands());
        return t;
    }();
    return table;
}

}  // namespace ambrel
