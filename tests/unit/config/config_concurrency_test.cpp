// The configuration under load: many threads or processes rewriting it at once lose no
// update, and a process killed in the middle of a save never leaves a broken file behind.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands_settings.h"
#include "config/client_config.h"
#include "config_fixture.h"
#include "config_saver.h"
#include "platform/process.h"
#include "process.h"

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

// Started through the client's own process layer, as the client starts its worker; the
// saver's "ready" line (its first save done) comes through the output pipe.
struct Saver {
    process::Process child;
    process::ReadPipe out, err;
};

Result<Saver> start_saver(const fs::path& root) {
    process::Options o;
    o.program = AMBREL_CONFIG_SAVER;
    o.args = {root.string()};
    AMBREL_TRY_ASSIGN(process::Process child, process::Process::start(o));
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    return Saver{std::move(child), std::move(*out), std::move(*err)};
}

// The first `n` bytes of the pipe, or fewer when it ends or stays silent for `limit`.
std::string read_up_to(process::ReadPipe& pipe, std::size_t n, std::chrono::milliseconds limit) {
    std::string got;
    char buf[16];
    while (got.size() < n) {
        const auto r = pipe.read_some_for(std::span(buf, n - got.size()), limit);
        if (!r || !*r || **r == 0) break;
        got.append(buf, **r);
    }
    return got;
}

// What became of one saver of a round.
struct Killed {
    std::string ready;             // the first output: "ready" once its first save is done
    bool running_at_kill = false;  // had not ended on its own when the kill came
    Result<std::int32_t> code = 0;
    std::string errors;
};

TEST_F(ConfigUnderLoad, KilledSaverLeavesTheOldOrTheNewFile) {
    // Several savers at a time, each in a data directory of its own and ended on a thread
    // of its own: the process starts and tree kills (slow under wine) overlap, and savers
    // competing for the disk stretch the moments a kill can tear.
    constexpr int kRounds = 15, kSavers = 4;
    const std::string forms[] = {file_form(saver_config(0)), file_form(saver_config(1))};
    std::mt19937 rng(std::random_device{}());
    // A few save cycles' worth, so that the kill lands anywhere in a cycle: in the write
    // of the temporary file, in its flush, at the rename or between saves. Ending the tree
    // on Windows first runs taskkill, which shifts the moment on by a start of its own.
    std::uniform_int_distribution<int> delay_us(0, 8000);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<fs::path> roots;
        std::vector<Saver> savers;
        for (int i = 0; i < kSavers; ++i) {
            roots.push_back(root() / ("saver-" + std::to_string(i)));
            auto s = start_saver(roots.back());
            // A saver started before a failing assertion is ended by its Process.
            ASSERT_TRUE(s.ok()) << "saver not started: " << s.error();
            savers.push_back(std::move(*s));
        }
        std::vector<Killed> killed(kSavers);
        std::vector<std::thread> killers;
        for (std::size_t i = 0; i < savers.size(); ++i) {
            killers.emplace_back([&s = savers[i], &k = killed[i], delay = delay_us(rng)] {
                k.ready = read_up_to(s.out, 5, std::chrono::seconds(60));
                if (k.ready == "ready") std::this_thread::sleep_for(std::chrono::microseconds(delay));
                const auto before = s.child.try_wait();
                k.running_at_kill = before.ok() && !*before;
                // Ended and reaped before anything is checked, so a failing round leaves
                // no process.
                k.code = s.child.kill_tree();
                k.errors = process::drain(std::move(s.err)).bytes;
            });
        }
        for (auto& t : killers) t.join();

        for (std::size_t i = 0; i < savers.size(); ++i) {
            const Killed& k = killed[i];
            const std::string at = "round " + std::to_string(round) + ", saver " + std::to_string(i);
            ASSERT_EQ(k.ready, "ready") << at << " did not start: " << k.errors;
            ASSERT_TRUE(k.running_at_kill) << at << " ended on its own: " << k.errors;
            ASSERT_TRUE(k.code.ok()) << k.code.error();
#ifndef _WIN32
            EXPECT_EQ(*k.code, 128 + SIGKILL) << at;
#endif
            ASSERT_EQ(k.errors, "") << at;

            const std::string text = read_file(roots[i] / "data" / "client-config.json");
            ASSERT_TRUE(text == forms[0] || text == forms[1]) << at << ": " << text.size() << " bytes";
            const auto loaded = load_client_config(roots[i]);
            ASSERT_TRUE(loaded.ok()) << at << ": " << loaded.error();
        }
    }
}

}  // namespace
}  // namespace ambrel::testing
