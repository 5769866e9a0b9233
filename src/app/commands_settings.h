#pragma once
// The bodies of the settings commands. They run on the thread that delivers the page's
// call (the shell's main thread), so they read and write client-config.json only.

#include "config/settings.h"
#include "core/result.h"

namespace ambrel {

/// Body of `save_client_settings`: checks the page's settings, creates both configured
/// directories and stores the settings as received; answers them unchanged.
Result<Settings> save_client_settings(const Settings& s);

/// Body of `accept_usage_agreement`: the stored settings with the agreement accepted.
Result<Settings> accept_usage_agreement();

/// Body of `get_client_settings`: the stored settings (the defaults before any save).
Result<Settings> get_client_settings();

}  // namespace ambrel
