// ambrel-invoke: the headless command runner. It prepares a data directory as the
// shell's start-up does, then calls the client's commands through the real
// dispatcher and prints one JSON line per call.
//
//   ambrel-invoke --data-dir DIR [--code-root DIR] [--bytes] COMMAND [JSON-ARGS]
//   ambrel-invoke --data-dir DIR [--code-root DIR] --lines   < calls.txt
//
// --http-log-dir DIR puts the HTTP exchange log into DIR/logs instead of the project
// directory (tests use it so that no run writes into the repository).
//
// Each answer is {"ok":VALUE} or {"err":"TEXT"}. With --lines every input line is
// "COMMAND JSON-ARGS" (arguments default to {}), answered in order. The exit status
// is 0 whatever the commands answer; 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/invoke.h"
#include "app/setup.h"
#include "core/text.h"
#include "keldo_api/exchange_log.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel-invoke --data-dir DIR [--code-root DIR] [--http-log-dir DIR] [--bytes] COMMAND [JSON-ARGS]\n"
    "       ambrel-invoke --data-dir DIR [--code-root DIR] [--http-log-dir DIR] --lines\n";

int usage(const std::string& why) {
    std::cerr << "ambrel-invoke: " << why << "\n" << kUsage;
    return 2;
}

// The runner has no window: the shell's handles are stand-ins, and window requests
// answer that the window does not exist.
class HeadlessWindow : public ambrel::WindowHandle {
public:
    std::string label() const override { return "main"; }
    ambrel::Status close() override { return no_window(); }
    ambrel::Status minimize() override { return no_window(); }
    ambrel::Status maximize() override { return no_window(); }
    ambrel::Status unmaximize() override { return no_window(); }
    ambrel::Result<bool> is_maximized() const override { return no_window(); }
    ambrel::Status request_user_attention() override { return no_window(); }

private:
    static ambrel::Error no_window() { return ambrel::err_text("窗口不存在"); }
};
class HeadlessApp : public ambrel::AppHandle {
public:
    std::shared_ptr<ambrel::WindowHandle> window(std::string_view) override { return nullptr; }
    // As the shell does, the exit happens after the call's answer is out.
    void exit(int code) override { exit_code = code; }
    std::optional<int> exit_code;
};

struct Runner {
    std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
    std::shared_ptr<ambrel::WindowHandle> window = std::make_shared<HeadlessWindow>();

    void call(const std::string& command, ambrel::Payload payload) {
        const auto reply = ambrel::invoke_command(ambrel::client_commands(), command, std::move(payload), app, window);
        std::cout << ambrel::reply_line(reply) << std::endl;
        if (app->exit_code) std::exit(*app->exit_code);
    }
};

ambrel::Result<ambrel::Payload> payload_of(std::string_view args_text) {
    if (ambrel::text::trim(args_text).empty()) args_text = "{}";
    auto p = ambrel::Payload::parse(args_text);
    if (!p) return ambrel::err("invalid JSON arguments: {}", p.error());
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> data_dir, code_root;
    bool lines = false, bytes = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
        else if (a == "--code-root" && i + 1 < argc) code_root = argv[++i];
        else if (a == "--http-log-dir" && i + 1 < argc)
            ambrel::override_exchange_log_dirs(std::vector<std::filesystem::path>{argv[++i]});
        else if (a == "--lines") lines = true;
        else if (a == "--bytes") bytes = true;
        else if (a == "--help" || a == "-h") return std::cout << kUsage, 0;
        else if (a.rfind("--", 0) == 0) return usage("unknown option " + a);
        else break;
    }
    if (!data_dir) return usage("--data-dir is required");
    const int rest = argc - i;
    if (lines ? rest != 0 : (rest < 1 || rest > 2)) return usage("wrong number of arguments");

    std::error_code ec;
    const auto dir = std::filesystem::absolute(*data_dir, ec);
    if (ec) return usage("bad --data-dir: " + ec.message());
    if (auto s = ambrel::setup_directories(dir, code_root); !s) {
        std::cerr << "ambrel-invoke: set-up failed: " << s.error() << "\n";
        return 1;
    }

    Runner runner;
    if (!lines) {
        if (bytes) {
            if (rest == 2) return usage("--bytes takes no JSON arguments");
            runner.call(argv[i], ambrel::Payload::bytes());
            return 0;
        }
        auto payload = payload_of(rest == 2 ? argv[i + 1] : "{}");
        if (!payload) return usage(payload.error());
        runner.call(argv[i], std::move(*payload));
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto trimmed = ambrel::text::trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const auto space = trimmed.find_first_of(" \t");
        const std::string command(trimmed.substr(0, space));
        auto payload = payload_of(space == std::string_view::npos ? "{}" : trimmed.substr(space + 1));
        if (!payload) return usage(payload.error());
        runner.call(command, std::move(*payload));
    }
    return 0;
}
