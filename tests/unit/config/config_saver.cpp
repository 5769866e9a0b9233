// Test helper: saves the client configuration in an endless loop, alternating between
// two documents, until it is killed. Prints "ready" once the first save is done.
//   ambrel_config_saver DATA_DIR
#include <cstdio>

#include "config_saver.h"
#include "platform/memory_credential_store.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ambrel::set_credential_store(std::make_shared<ambrel::MemoryCredentialStore>());
    const std::filesystem::path root = argv[1];
    for (long i = 0;; ++i) {
        const auto s = ambrel::save_client_config(root, ambrel::testing::saver_config(static_cast<int>(i % 2)));
        if (!s) {
            std::fprintf(stderr, "save failed: %s\n", s.error().c_str());
            return 1;
        }
        if (i == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}
