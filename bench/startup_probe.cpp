// The client as the start-up benchmark measures it: the same start-up as `ambrel`
// (context thread, shell, window, set-up hook, the client's commands), printing "ready"
// once the page's own script has run. With --roundtrip N it then times N calls each of
// a no-op command, get_client_settings and client_status, made one after another from
// the page, and prints the median and 99th percentile of one call in microseconds.
//
//   ambrel-startup-probe [--roundtrip N]
//
// A call's round trip is taken on this side with the program's clock: the page awaits
// each answer before it makes the next call, so the time from one call's arrival at the
// command handler to the next one's is one whole road, page to command and back.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "page_ready.h"
#include "shell/startup.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
    bool ready = false;
    std::string timed;  // the command whose arrivals are taken
    std::vector<Clock::time_point> arrivals;
};

// Told by the page through the client's own bridge, as any of its calls would be.
const std::string& ready_script() {
    static const std::string script =
        std::string("window.__benchReady = function () { window.__AMBREL_SHELL__.core.invoke('bench_ready'); };") +
        ambrel::bench::kPageReadyObserver;
    return script;
}

// The client's commands and one that does nothing, through the same dispatcher.
std::vector<ambrel::Command> commands() {
    const auto client = ambrel::client_commands();
    std::vector<ambrel::Command> table(client.begin(), client.end());
    table.push_back({"bench_noop", ambrel::RunMode::Sync, {},
                     [](const ambrel::Args&, const ambrel::CallContext&) -> ambrel::Result<ambrel::Answer> {
                         return ambrel::Answer(nullptr);
                     }});
    return table;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// N timed calls of `command` after a few untimed ones; false when the page failed.
bool time_calls(ambrel::shell::App& app, Probe& probe, const std::string& command, int calls) {
    const auto loop = [&](int n) {
        return app.evaluate("const invoke = window.__AMBREL_SHELL__.core.invoke;"
                            "for (let i = 0; i < " + std::to_string(n) + "; ++i) await invoke('" + command + "');"
                            "return true",
                            std::chrono::seconds(300));
    };
    if (auto warm = loop(20); !warm) return std::fprintf(stderr, "%s: %s\n", command.c_str(), warm.error().c_str()), false;
    probe.arrivals.clear();
    probe.timed = command;
    auto r = loop(calls + 1);
    probe.timed.clear();
    if (!r) return std::fprintf(stderr, "%s: %s\n", command.c_str(), r.error().c_str()), false;
    std::vector<double> us;
    for (std::size_t i = 1; i < probe.arrivals.size(); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(probe.arrivals[i] - probe.arrivals[i - 1]).count());
    if (us.empty()) return std::fprintf(stderr, "%s: no call arrived\n", command.c_str()), false;
    std::printf("roundtrip %s calls=%zu p50_us=%.0f p99_us=%.0f\n", command.c_str(), us.size(), percentile(us, 0.5),
                percentile(us, 0.99));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 0;
    if (argc == 3 && std::string_view(argv[1]) == "--roundtrip") calls = std::atoi(argv[2]);
    auto ctx = ambrel::build_context_on_thread();
    if (!ctx) return std::fprintf(stderr, "%s\n", ctx.error().c_str()), 101;
    ctx->global_scripts.push_back(ready_script());

    Probe probe;
    const auto table = commands();
    auto builder = ambrel::make_builder();
    builder.invoke_handler([&probe, &table](ambrel::CommandMessage msg) {
        const auto now = Clock::now();
        if (msg.name == "bench_ready") {
            if (!probe.ready) {
                probe.ready = true;
                std::printf("ready\n");
                std::fflush(stdout);
            }
            msg.answer(ambrel::Reply(std::string("null")));
            return true;
        }
        if (msg.name == probe.timed) probe.arrivals.push_back(now);
        return ambrel::dispatch_command(table, std::move(msg));
    });
    auto app = builder.build(std::move(*ctx));
    if (!app) return std::fprintf(stderr, "%s\n", app.error().c_str()), 101;
    if (!(*app)->iterate_until([&] { return probe.ready; }, std::chrono::seconds(60)))
        return std::fprintf(stderr, "the page did not get ready\n"), 1;
    if (calls > 0)
        for (const char* command : {"bench_noop", "get_client_settings", "client_status"})
            if (!time_calls(**app, probe, command, calls)) return 1;
    return 0;
}
