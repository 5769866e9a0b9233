// The test runner of programs, on the client's own process layer: whatever that layer
// does to start, drain and end a child is what the tests exercise.
#include "process.h"

#include <thread>

#include "platform/process.h"
#include "test_support.h"

namespace ambrel::testing {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
    ProcessResult result;
    if (argv.empty()) return result;
    process::Options o;
    std::vector<std::string> unset;
    for (const auto& [name, value] : env) {
        if (value.empty())
            unset.push_back(name);
        else
            o.env.emplace_back(name, value);
    }
    // The layer only adds to the environment and gives no input, as the client needs;
    // a small shell step in front unsets variables and reads the input from a file.
    std::optional<TempDir> input_dir;
    if (input.empty() && unset.empty()) {
        o.program = argv[0];
        o.args.assign(argv.begin() + 1, argv.end());
    } else {
        input_dir.emplace();
        const fs::path input_file = *input_dir / "input";
        write_file(input_file, input);
        o.program = "/bin/sh";
        o.args = {"-c",
                  R"(input=$1; shift; while [ "$1" != -- ]; do unset "$1"; shift; done; shift; exec "$@" < "$input")",
                  "sh", input_file.string()};
        o.args.insert(o.args.end(), unset.begin(), unset.end());
        o.args.push_back("--");
        o.args.insert(o.args.end(), argv.begin(), argv.end());
    }

    auto child = process::Process::start(o);
    if (!child) {
        result.err = child.error();
        return result;
    }
    process::Drained err;
    std::thread err_reader([&err, pipe = *child->take_stderr()]() mutable { err = process::drain(std::move(pipe)); });
    std::thread out_reader(
        [&result, pipe = *child->take_stdout()]() mutable { result.out = process::drain(std::move(pipe)).bytes; });
    std::optional<std::int32_t> code;
    if (auto waited = child->wait_for(timeout); waited.ok()) code = *waited;
    if (!code) {
        auto killed = child->kill_tree();
        if (killed) code = *killed;
    }
    out_reader.join();
    err_reader.join();
    result.err = std::move(err.bytes);
    result.exit_code = code.value_or(-1);
    return result;
}

}  // namespace ambrel::testing
