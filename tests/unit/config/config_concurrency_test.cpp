// The configuration under load: many threads or processes rewriting it at once lose no
// update, and a process killed in the middle of a save never leaves a broken file behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands_settings.h"
#include "config/client_config.h"
#include "config_fixture.h"
#include "config_saver.h"
#include "process.h"

extern char** environ;

namespace ambrel::testing {
namespace {

class ConfigUnderLoad : public ConfigFixture {};

TEST_F(ConfigUnderLoad, ConcurrentRewritesLoseNoUpdate) {
    use_as_app_data_dir();
    ASSERT_TRUE(accept_usage_agreement().ok());
    constexpr int kThreads = 3, kRounds = 20;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each writer's last write is its "final" one, so whichever thread wrote last, the
    // file must hold a final settings record and a final identity with its own token.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Settings s;
                s.agreementAccepted = true;
                s.artifactsDir = (i + 1 == kRounds ? "final-" : "round-") + std::to_string(t);
                if (!write_client_settings(root(), s).ok()) ++failures;
            }
        });
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string tag = (i + 1 == kRounds ? "final_" : "round_") + std::to_string(t);
                if (!save_device_identity(root(), "dev_" + tag, "n", "kdt_" + tag).ok()) ++failures;
            }
        });
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Settings s;
                s.agreementAccepted = true;
                s.browserProfileDir = "profiles";
                s.artifactsDir = (i + 1 == kRounds ? "final-cmd-" : "cmd-") + std::to_string(t);
                if (i % 5 == 2) {
                    if (!accept_usage_agreement().ok()) ++failures;
                } else if (!save_client_settings(s).ok()) {
                    ++failures;
                }
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            if (!load_client_config(root()).ok()) ++failures;
        }
    });
    for (auto& th : threads) th.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    const auto c = deserialize_client_config(read_file(config_file()));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->settings.artifactsDir.rfind("final", 0), 0u) << c->settings.artifactsDir;
    ASSERT_EQ(c->device.deviceId.rfind("dev_final_", 0), 0u) << c->device.deviceId;
    EXPECT_EQ(stored_token(), "kdt_" + c->device.deviceId.substr(4));
    EXPECT_TRUE(c->settings.agreementAccepted);
}

// A child process of the saver, with its "ready" line on a pipe.
struct Saver {
    pid_t pid = -1;
    int out = -1;
};

Saver start_saver(const fs::path& root) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string program = AMBREL_CONFIG_SAVER, dir = root.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    Saver s;
    if (::posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (s.pid > 0) s.out = fds[0];
    else ::close(fds[0]);
    return s;
}

// Several processes each run read-modify-write cycles at once. The file must always parse
// and hold one writer's whole settings (a shorter write over a longer one leaves a tail),
// and each writer's count in the file must equal the cycles it was told had landed (a
// lost update, or an answer that does not match what happened, shows as a difference).
TEST_F(ConfigUnderLoad, SeveralProcessesSavingAtOnceKeepOneWholeDocument) {
    constexpr int kWriters = 6, kRounds = 50;
    std::vector<ProcessResult> results(kWriters);
    std::vector<std::thread> writers;
    for (int id = 0; id < kWriters; ++id) {
        writers.emplace_back([&, id] {
            results[static_cast<std::size_t>(id)] =
                run_process({AMBREL_CONFIG_SAVER, root().string(), std::to_string(id), std::to_string(kWriters),
                             std::to_string(kRounds)},
                            "", {}, std::chrono::seconds(60));
        });
    }
    // This process reads along as the page would.
    int loads = 0, bad_loads = 0;
    std::string first_bad;
    std::atomic<int> finished{0};
    std::thread reader([&] {
        while (finished.load() < kWriters) {
            if (!fs::exists(config_file())) continue;
            const auto c = load_client_config(root());
            ++loads;
            if (!c || !writer_of(c->settings)) {
                if (++bad_loads == 1) first_bad = c ? "settings of no single writer" : c.error();
            }
        }
    });
    for (auto& w : writers) w.join();
    finished = kWriters;
    reader.join();

    std::vector<long> landed(kWriters, 0);
    for (int id = 0; id < kWriters; ++id) {
        const auto& r = results[static_cast<std::size_t>(id)];
        EXPECT_EQ(r.exit_code, 0) << "writer " << id << ": " << r.err.substr(0, 2000);
        std::sscanf(r.out.c_str(), "landed %ld", &landed[static_cast<std::size_t>(id)]);
    }
    EXPECT_EQ(bad_loads, 0) << "of " << loads << " loads; first: " << first_bad;
    const auto c = deserialize_client_config(read_file(config_file()));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(writer_of(c->settings).has_value());
    EXPECT_EQ(writer_counts(c->device.deviceName, kWriters), landed) << c->device.deviceName;
}

TEST_F(ConfigUnderLoad, KilledSaverLeavesTheOldOrTheNewFile) {
    const std::string forms[] = {file_form(saver_config(0)), file_form(saver_config(1))};
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 8000);
    for (int round = 0; round < 40; ++round) {
        Saver s = start_saver(root());
        ASSERT_GT(s.pid, 0) << "saver not started";  // never signal a pid of -1 or 0
        char ready[6] = {};
        const ssize_t got = ::read(s.out, ready, 5);
        if (got == 5) ::usleep(static_cast<useconds_t>(delay_us(rng)));
        // Ended and reaped before anything is checked, so a failing round leaves no process.
        ::kill(s.pid, SIGKILL);
        int status = 0;
        ::waitpid(s.pid, &status, 0);
        ::close(s.out);
        ASSERT_EQ(got, 5) << "saver did not start";
        ASSERT_TRUE(WIFSIGNALED(status)) << "saver ended on its own: " << status;

        const std::string text = read_file(config_file());
        ASSERT_TRUE(text == forms[0] || text == forms[1]) << "round " << round << ": " << text.size() << " bytes";
        const auto loaded = load_client_config(root());
        ASSERT_TRUE(loaded.ok()) << loaded.error();
    }
}

}  // namespace
}  // namespace ambrel::testing
