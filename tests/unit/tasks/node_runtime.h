#pragma once
// Whether the worker's Node.js runtime is there, found as the runner finds it, for the
// cases that start real workers. wine has no node.exe: there such a case is skipped;
// on Windows itself, and everywhere else, it runs (and a missing runtime fails it).

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

#include "config/code_root.h"
#include "test_support.h"

namespace ambrel::testing {

inline bool node_runtime_found() {
    const std::filesystem::path node = resolve_node_exe();
    if (node.has_parent_path()) return true;  // in the code root or the development resources
#ifdef _WIN32
    // The bare name, which the system looks up when the worker is started.
    wchar_t found[MAX_PATH];
    return ::SearchPathW(nullptr, node.c_str(), nullptr, MAX_PATH, found, nullptr) > 0;
#else
    return true;
#endif
}

}  // namespace ambrel::testing

/// Skips the rest of a case that starts a real worker, only under wine and only when no
/// Node.js runtime is found there.
#define AMBREL_SKIP_UNDER_WINE_WITHOUT_NODE()                                               \
    do {                                                                                    \
        if (!::ambrel::testing::node_runtime_found()) AMBREL_SKIP_UNDER_WINE("a node.exe"); \
    } while (false)
