// Round trips of the configuration commands through the real dispatcher, beside no-op
// commands of the same run mode: get_client_settings (synchronous, on the thread that
// delivers the call, which in the client is the GTK main thread) against a synchronous
// no-op, and client_status (on the blocking pool) against a blocking-pool no-op.
//
// The device is bound (an identity with a token in the credential store), so that
// client_status has a token to find. Run it against a keyring of its own:
//   tests/support/with-keyring build/ci/bench/ambrel_config_commands_bench [ROUNDS]
// or with no session bus at all (the credential store then cannot be reached):
//   env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent build/ci/bench/ambrel_config_commands_bench
// Any entry of the store that was there before is put back at the end.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "config/client_config.h"
#include "config/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

const ambrel::Command kNoops[] = {
    {"noop_sync",
     ambrel::RunMode::Sync,
     {},
     [](const ambrel::Args&, const ambrel::CallContext&) -> ambrel::Result<ambrel::Answer> {
         return ambrel::Answer();
     }},
    {"noop_blocking",
     ambrel::RunMode::AsyncBlocking,
     {},
     [](const ambrel::Args&, const ambrel::CallContext&) -> ambrel::Result<ambrel::Answer> {
         return ambrel::Answer();
     }},
};

// One call, from dispatch until the answer is in, in microseconds.
double round_trip_us(ambrel::CommandTable table, const char* name, bool* failed) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<ambrel::Reply> reply;
    };
    auto slot = std::make_shared<Slot>();
    const auto start = Clock::now();
    ambrel::CommandMessage msg{name, *ambrel::Payload::parse("{}"), nullptr, nullptr, [slot](ambrel::Reply r) {
                                   std::lock_guard lock(slot->m);
                                   slot->reply = std::move(r);
                                   slot->cv.notify_one();
                               }};
    if (!ambrel::dispatch_command(table, std::move(msg))) std::abort();
    std::unique_lock lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
    const auto end = Clock::now();
    if (!slot->reply->ok()) {
        std::fprintf(stderr, "%s failed: %s\n", name, slot->reply->error().c_str());
        *failed = true;
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
}

struct Series {
    const char* name;
    bool client_command;
    std::vector<double> us;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    if (rounds < 10) return 2;

    char tmpl[] = "/tmp/ambrel-config-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path root = tmpl;
    ambrel::APP_DATA_DIR.store(root);

    auto store = ambrel::credential_store();
    const auto before = store->read(ambrel::device_token_key());
    std::printf("credential store: %s\n", before.ok() ? "reachable" : before.error().c_str());

    if (!ambrel::save_device_identity(root, "dev_bench", "bench", "kdt_bench-token").ok()) return 1;
    auto accepted = ambrel::update_client_config(root, [](ambrel::ClientConfig& c) -> ambrel::Status {
        c.settings.agreementAccepted = true;
        return {};
    });
    if (!accepted) return 1;

    Series series[] = {{"noop_sync", false, {}},
                       {"get_client_settings", true, {}},
                       {"noop_blocking", false, {}},
                       {"client_status", true, {}}};
    bool failed = false;
    // Warm-up: the pool's first thread, the store's first connection.
    for (auto& s : series) (void)round_trip_us(s.client_command ? ambrel::client_commands() : kNoops, s.name, &failed);
    // Interleaved, so that a slow moment of the machine touches every series alike.
    for (int r = 0; r < rounds; ++r) {
        for (auto& s : series)
            s.us.push_back(round_trip_us(s.client_command ? ambrel::client_commands() : kNoops, s.name, &failed));
    }

    std::printf("%-22s %10s %10s %10s\n", "command", "p50 us", "p99 us", "p50/no-op");
    for (std::size_t i = 0; i < std::size(series); ++i) {
        const auto& s = series[i];
        const double base = percentile(series[i - i % 2].us, 0.5);
        std::printf("%-22s %10.1f %10.1f %10.2f\n", s.name, percentile(s.us, 0.5), percentile(s.us, 0.99),
                    percentile(s.us, 0.5) / base);
    }

    (void)ambrel::clear_device_identity(root);
    if (before.ok() && before->has_value()) (void)store->set(ambrel::device_token_key(), **before);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return failed ? 1 : 0;
}
