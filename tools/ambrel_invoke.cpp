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
// Each answer is {"ok":VALUE} or {"err":"TEXT"}. The exit status is 0 whatever the
// commands answer; 2 for a usage error.
//
// With --lines every input line is one of
//   COMMAND [JSON-ARGS]    a call (arguments default to {}); the next line is read once
//                          it is answered
//   &COMMAND [JSON-ARGS]   a call that runs on while the following lines are read, so
//                          that, say, a stop can reach a task run in progress
//   sleep MS               reading pauses for MS milliseconds
// Blank lines and lines starting with # are skipped. Every answer line begins with the
// number of its input line and a blank (7 {"ok":null}); answers of & calls are printed
// when they arrive. At the end of the input the runner waits for every call still
// running, then exits.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/win32_text.h"
#endif

#include "app/commands.h"
#include "app/invoke.h"
#include "app/setup.h"
#include "core/text.h"
#include "keldo_api/exchange_log.h"
#include "platform/host_path.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel-invoke --data-dir DIR [--code-root DIR] [--http-log-dir DIR] [--bytes] COMMAND [JSON-ARGS]\n"
    "       ambrel-invoke --data-dir DIR [--code-root DIR] [--http-log-dir DIR] --lines\n"
    "  --lines reads one call per line from standard input: COMMAND [JSON-ARGS], or\n"
    "  &COMMAND [JSON-ARGS] to go on reading while it runs, or sleep MS; each answer line\n"
    "  starts with its input line number\n";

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
// One per call, so that an exit belongs to the call that asked for it.
class HeadlessApp : public ambrel::AppHandle {
public:
    std::shared_ptr<ambrel::WindowHandle> window(std::string_view) override { return nullptr; }
    // As the shell does, the exit happens after the call's answer is out.
    void exit(int code) override { exit_code = code; }
    std::optional<int> exit_code;
};

const std::shared_ptr<ambrel::WindowHandle>& headless_window() {
    static const std::shared_ptr<ambrel::WindowHandle> window = std::make_shared<HeadlessWindow>();
    return window;
}

void call_once(const std::string& command, ambrel::Payload payload) {
    auto app = std::make_shared<HeadlessApp>();
    const auto reply = ambrel::invoke_command(ambrel::client_commands(), command, std::move(payload), app,
                                              headless_window());
    std::cout << ambrel::reply_line(reply) << std::endl;
    if (app->exit_code) std::exit(*app->exit_code);
}

// The --lines run: calls that wait for their answer and calls that run on beside the
// reading, their answers printed whole as they come.
class LinesRunner {
public:
    void call(std::size_t line_no, const std::string& command, ambrel::Payload payload) {
        auto app = std::make_shared<HeadlessApp>();
        print(line_no, ambrel::invoke_command(ambrel::client_commands(), command, std::move(payload), app,
                                              headless_window()),
              *app);
    }

    void start(std::size_t line_no, const std::string& command, ambrel::Payload payload) {
        {
            std::lock_guard lock(pending_mutex_);
            ++pending_;
        }
        auto app = std::make_shared<HeadlessApp>();
        ambrel::start_command(
            ambrel::client_commands(), command, std::move(payload),
            [this, line_no, app](ambrel::Reply reply) {
                print(line_no, reply, *app);
                std::lock_guard lock(pending_mutex_);
                if (--pending_ == 0) all_answered_.notify_all();
            },
            app, headless_window());
    }

    void wait_for_all() {
        std::unique_lock lock(pending_mutex_);
        all_answered_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    void print(std::size_t line_no, const ambrel::Reply& reply, const HeadlessApp& app) {
        std::lock_guard lock(out_mutex_);
        std::cout << line_no << ' ' << ambrel::reply_line(reply) << std::endl;
        // The exit ends the process as the shell's does, calls still running included; the
        // output lock stays held so that no other answer is half written.
        if (app.exit_code) std::_Exit(*app.exit_code);
    }

    std::mutex out_mutex_;
    std::mutex pending_mutex_;
    std::condition_variable all_answered_;
    std::size_t pending_ = 0;
};

ambrel::Result<ambrel::Payload> payload_of(std::string_view args_text) {
    if (ambrel::text::trim(args_text).empty()) args_text = "{}";
    auto p = ambrel::Payload::parse(args_text);
    if (!p) return ambrel::err("invalid JSON arguments: {}", p.error());
    return p;
}

std::optional<std::chrono::milliseconds> milliseconds_of(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;  // up to about 11 days
    long ms = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    return std::chrono::milliseconds(ms);
}

// Runs the calls of standard input; a line that cannot be read ends the input there
// (with a usage error) once the calls already running have answered.
int run_lines() {
    LinesRunner runner;
    std::string line;
    std::size_t line_no = 0;
    std::optional<std::string> bad_line;
    while (!bad_line && std::getline(std::cin, line)) {
        ++line_no;
        auto trimmed = ambrel::text::trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const bool background = trimmed[0] == '&';
        if (background) trimmed = ambrel::text::trim(trimmed.substr(1));
        const auto space = trimmed.find_first_of(" \t");
        const std::string command(trimmed.substr(0, space));
        const std::string_view rest = space == std::string_view::npos ? "" : ambrel::text::trim(trimmed.substr(space + 1));
        const std::string where = "line " + std::to_string(line_no) + ": ";
        if (command.empty()) {
            bad_line = where + "no command after &";
        } else if (command == "sleep") {
            const auto ms = milliseconds_of(rest);
            if (background) bad_line = where + "sleep cannot run beside the reading";
            else if (!ms) bad_line = where + "sleep takes a whole number of milliseconds";
            else std::this_thread::sleep_for(*ms);
        } else if (auto payload = payload_of(rest); !payload) {
            bad_line = where + payload.error();
        } else if (background) {
            runner.start(line_no, command, std::move(*payload));
        } else {
            runner.call(line_no, command, std::move(*payload));
        }
    }
    runner.wait_for_all();
    return bad_line ? usage(*bad_line) : 0;
}

}  // namespace

// The arguments as UTF-8 texts. Windows hands main() its command line in the ANSI code
// page, which loses every character outside it (a shop name, a user's folder), so there
// they come from the UTF-16 command line instead.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc, (void)argv;
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int k = 0; k < n; ++k) args.push_back(ambrel::win32::narrow(wide[k]));
    ::LocalFree(wide);
    return args;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

int main(int argc_given, char** argv_given) {
#ifdef _WIN32
    // Answers are lines ending in "\n" byte for byte, and the input is read as it is.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    const std::vector<std::string> argv = utf8_arguments(argc_given, argv_given);
    const int argc = static_cast<int>(argv.size());
    using ambrel::host_path::from_utf8;
    std::optional<std::filesystem::path> data_dir, code_root;
    bool lines = false, bytes = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string& a = argv[i];
        if (a == "--data-dir" && i + 1 < argc) data_dir = from_utf8(argv[++i]);
        else if (a == "--code-root" && i + 1 < argc) code_root = from_utf8(argv[++i]);
        else if (a == "--http-log-dir" && i + 1 < argc)
            ambrel::override_exchange_log_dirs(std::vector<std::filesystem::path>{from_utf8(argv[++i])});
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

    if (lines) return run_lines();
    if (bytes) {
        if (rest == 2) return usage("--bytes takes no JSON arguments");
        call_once(argv[i], ambrel::Payload::bytes());
        return 0;
    }
    auto payload = payload_of(rest == 2 ? argv[i + 1] : "{}");
    if (!payload) return usage(payload.error());
    call_once(argv[i], std::move(*payload));
    return 0;
}
