#include "shell/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "app/commands.h"
#include "app/setup.h"
#include "manifest/manifest.h"
#include "platform/stack_thread.h"

namespace ambrel {

namespace {

// Ends at once: the web engine's exit handlers would wait seconds for a page process
// that a failed start-up no longer needs.
[[noreturn]] void fail_startup(const std::string& message) {
    std::cerr << message << std::endl;
    std::fflush(nullptr);
    std::_Exit(101);
}

// Starts the installed program again with the arguments this one was started with. The
// path is the one this process started from: after an update it names the new file,
// while /proc/self/exe would still be the old, replaced one.
void restart_program(const std::filesystem::path& executable) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    for (std::size_t i = 0; i < all.size();) {
        const auto end = all.find('\0', i);
        args.push_back(all.substr(i, end - i));
        i = end == std::string::npos ? all.size() : end + 1;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(executable.empty() ? "/proc/self/exe" : executable.c_str(), argv.data());
    std::cerr << "restart failed" << std::endl;
}

}  // namespace

Status setup_app(shell::App& app) {
    AMBREL_TRY_ASSIGN(const std::filesystem::path dir, resolve_app_data_dir());
    std::optional<std::filesystem::path> resources;
    if (auto r = app.resource_dir()) resources = *r;  // a missing resource directory is no error
    return setup_directories(dir, resources);
}

shell::Builder make_builder() {
    shell::Builder b;
    b.plugin(shell::updater_plugin())
        .plugin(shell::process_plugin())
        .setup(setup_app)
        .invoke_handler([](CommandMessage msg) { return dispatch_command(client_commands(), std::move(msg)); });
    return b;
}

Result<shell::Context> build_context_on_thread() {
    std::optional<shell::Context> ctx;
    auto started = run_on_thread("context", kContextThreadStack, [&ctx, files = embedded_files()]() mutable {
        try {
            ctx = create_context_in_thread(std::move(files));
        } catch (...) {
            // Reported below: the thread ended without a context.
        }
    });
    if (!started) return err("unable to create thread with 8MiB stack: {}", started.error());
    if (!ctx) return err_text("building the generated application context failed during its creation");
    return std::move(*ctx);
}

int run(shell::Builder builder) {
    auto ctx = build_context_on_thread();
    if (!ctx) fail_startup(ctx.error());
    auto app = builder.build(std::move(*ctx));
    if (!app) fail_startup(fmt::format("error while running Ambrel (安布瑞尔): {}", app.error()));
    const int code = (*app)->run_loop();
    const bool restart = (*app)->restart_requested();
    const std::filesystem::path executable = (*app)->executable();
    app->reset();
    if (restart) restart_program(executable);
    return code;
}

int run() { return run(make_builder()); }

}  // namespace ambrel
