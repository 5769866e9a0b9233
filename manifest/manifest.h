#pragma once
// The application manifest: the context the program hands to the shell at start-up.

#include "shell/context.h"

namespace ambrel {

/// The embedded-files value of the built-in table: the page files, the two global
/// script hashes and the per-page hash lists.
shell::EmbeddedAssets embedded_files();

/// The application context. Reads nothing but what the program carries.
shell::Context build_generated_context(shell::EmbeddedAssets assets);

/// The body of the context thread: builds the context from the value moved into it.
shell::Context create_context_in_thread(shell::EmbeddedAssets assets);

/// The permission manifests of the twelve namespaces, and the grants of window `main`.
std::vector<shell::PermissionManifest> permission_manifests();
std::vector<std::string> main_window_grants();

}  // namespace ambrel
