#pragma once
// Puts the stand-in worker into a code root, where the client finds it as it finds the
// real one (AMBREL_FAKE_WORKER comes from ambrel_use_fake_worker in CMake): on Linux
// fake-worker.mjs as the root's worker.mjs, run by Node.js; on Windows the native
// stand-in as the root's node.exe (the runtime the client looks for there first), beside
// an empty worker.mjs that only has to be found.

#include <filesystem>

#include "config/code_root.h"
#include "test_support.h"

namespace ambrel::testing {

inline void install_fake_worker(const fs::path& code_root) {
#ifdef _WIN32
    fs::copy_file(AMBREL_FAKE_WORKER, code_root / worker_names::kNodeExe);
    write_file(code_root / "worker.mjs", "");
#else
    fs::copy_file(AMBREL_FAKE_WORKER, code_root / "worker.mjs");
#endif
}

}  // namespace ambrel::testing
