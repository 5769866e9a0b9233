#pragma once
// The client's own command table: every command the page can call by name.

#include "app/dispatcher.h"

namespace ambrel {

/// The commands of the client, in one static table.
CommandTable client_commands();

}  // namespace ambrel
