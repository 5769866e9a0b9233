#include "app/commands.h"

namespace ambrel {

CommandTable client_commands() {
    // Each command joins the table when its body is built; until then the shell
    // answers its name as not found.
    static const std::vector<Command> table = {};
    return table;
}

}  // namespace ambrel
