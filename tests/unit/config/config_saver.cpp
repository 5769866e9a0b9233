// Test helper for the configuration under load.
//   ambrel_config_saver DATA_DIR
//     saves in an endless loop, alternating between two documents, until it is killed;
//     prints "ready" once the first save is done.
//   ambrel_config_saver DATA_DIR ID WRITERS ROUNDS
//     ROUNDS read-modify-write cycles as writer ID of WRITERS: each stores the writer's
//     settings of that round and counts itself in the device name; between cycles it
//     loads the file and checks that it holds one writer's whole settings. Prints
//     "landed N" (the cycles that answered success); every failure goes to stderr.
#include <cstdio>
#include <cstdlib>

#include "config_saver.h"
#include "platform/memory_credential_store.h"

namespace {

int save_forever(const std::filesystem::path& root) {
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

int write_rounds(const std::filesystem::path& root, int id, int writers, int rounds) {
    using namespace ambrel::testing;
    long landed = 0;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto r = ambrel::update_client_config(root, [&](ambrel::ClientConfig& c) -> ambrel::Status {
            auto counts = writer_counts(c.device.deviceName, static_cast<std::size_t>(writers));
            ++counts[static_cast<std::size_t>(id)];
            c.device.deviceName = counts_text(counts);
            c.settings = writer_settings(id, round);
            return {};
        });
        if (r) {
            ++landed;
        } else {
            ++failures;
            std::fprintf(stderr, "writer %d round %d: %s\n", id, round, r.error().c_str());
        }
        const auto loaded = ambrel::load_client_config(root);
        if (!loaded) {
            ++failures;
            std::fprintf(stderr, "writer %d load: %s\n", id, loaded.error().c_str());
        } else if (!writer_of(loaded->settings)) {
            ++failures;
            std::fprintf(stderr, "writer %d load: settings of no single writer\n", id);
        }
    }
    std::printf("landed %ld\n", landed);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ambrel::set_credential_store(std::make_shared<ambrel::MemoryCredentialStore>());
    if (argc == 2) return save_forever(argv[1]);
    if (argc == 5) return write_rounds(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    return 2;
}
