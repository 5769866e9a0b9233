#pragma once
// The client's own command table: every command the page can call by name.

#include <vector>

#include "app/dispatcher.h"

namespace ambrel {

/// The commands of the client, in one static table.
CommandTable client_commands();

/// Window control and leaving: control_window, request_attention, decline_usage_agreement.
std::vector<Command> window_commands();

}  // namespace ambrel
