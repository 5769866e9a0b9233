// The client as the start-up benchmark measures it: the same start-up as `ambrel`
// (context thread, shell, window, set-up hook), reporting on standard output when
// the page has loaded; with --roundtrip N it then times N calls of a synchronous own
// command from the page and reports their median.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/startup.h"

int main(int argc, char** argv) {
    int calls = 0;
    if (argc == 3 && std::string(argv[1]) == "--roundtrip") calls = std::atoi(argv[2]);
    auto ctx = ambrel::build_context_on_thread();
    if (!ctx) return std::fprintf(stderr, "%s\n", ctx.error().c_str()), 101;
    auto app = ambrel::make_builder().build(std::move(*ctx));
    if (!app) return std::fprintf(stderr, "%s\n", app.error().c_str()), 101;
    if (!(*app)->wait_for_page(std::chrono::seconds(60))) return std::fprintf(stderr, "page did not load\n"), 1;
    std::printf("loaded\n");
    std::fflush(stdout);
    if (calls > 0) {
        // Timed inside the page: the whole road of a call, page to dispatcher and back.
        // The page's clock ticks in whole milliseconds, so calls are timed in groups
        // of ten: the median of the group means, and the mean of all calls.
        const std::string body = "const invoke = window.__AMBREL_SHELL__.core.invoke; const g = [];"
                                 "const all = performance.now();"
                                 "for (let i = 0; i < " + std::to_string(calls / 10) + "; ++i) {"
                                 "  const s = performance.now();"
                                 "  for (let j = 0; j < 10; ++j) await invoke('request_attention');"
                                 "  g.push((performance.now() - s) / 10); }"
                                 "const mean = (performance.now() - all) / (g.length * 10);"
                                 "g.sort((a, b) => a - b); return {p50: g[g.length >> 1], mean}";
        auto r = (*app)->evaluate(body, std::chrono::seconds(120));
        if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        std::printf("roundtrip_ms %s\n", r->c_str());
        std::fflush(stdout);
    }
    return 0;
}
