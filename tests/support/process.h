#pragma once
// Runs a program to its end for a test, feeding standard input and collecting both
// outputs, through the client's own process layer.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ambrel::testing {

struct ProcessResult {
    int exit_code = -1;  // 128 + n when ended by signal n; -1 when not started
    std::string out;
    std::string err;
};

/// Starts argv[0] (looked up on PATH when it has no slash) with `input` on standard
/// input; `env` entries are set on top of this process's environment (an empty value
/// unsets). The child's tree is ended after `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace ambrel::testing
