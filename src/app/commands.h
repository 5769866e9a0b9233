#pragma once
// The client's own command table: every command the page can call by name.

#include <vector>

#include "app/dispatcher.h"
#include "config/settings.h"

namespace ambrel {

/// The commands of the client, in one static table.
CommandTable client_commands();

/// Window control and leaving: control_window, request_attention, decline_usage_agreement.
std::vector<Command> window_commands();

/// The binding commands: preview_binding_code, confirm_binding, list_device_bindings, unbind_shop.
std::vector<Command> binding_commands();

/// The task commands: claim and run, run a task file, stop, claim, report, flush, list, delete.
std::vector<Command> task_commands();

/// The settings commands (get_client_settings, save_client_settings,
/// accept_usage_agreement) and client_status.
std::vector<Command> settings_commands();

/// The shop and task browser windows: open_shop_window, open_task_window.
std::vector<Command> shop_window_commands();
/// The log and cache commands: read_client_logs, export_client_logs, clear_client_cache.
std::vector<Command> log_commands();
/// The desktop update commands: check_desktop_update, install_desktop_update.
std::vector<Command> update_commands();

/// The answer of a settings command: the record's object, or the error text.
Result<Answer> respond_settings(Result<Settings> settings);

/// The argument `settings` read as Settings; a missing or unreadable one fails the call
/// with the dispatcher's argument error before the body runs.
ArgSpec settings_command_arg();

}  // namespace ambrel
