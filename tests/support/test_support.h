#pragma once
// Small fixtures shared by the tests: a throw-away directory, a scoped environment
// variable, file helpers, a bounded wait and this test program started again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/result.h"
#include "platform/process.h"

namespace ambrel::testing {

namespace fs = std::filesystem;

/// A fresh directory under the system's temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

/// Sets (or, with nullopt, unsets) an environment variable; restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

/// `actual` is `prefix` followed by the system's description of an error of the class that
/// POSIX describes as `posix_text` ("No such file or directory", "Is a directory", "Not a
/// directory", "File name too long"). On POSIX the text must be exactly that; Windows words these errors its own
/// way and gives other codes for some of them (a missing file or a missing folder; access
/// denied for a folder opened or replaced as a file), so there the class's texts count.
::testing::AssertionResult is_system_error(const std::string& actual, std::string_view prefix,
                                           std::string_view posix_text);

/// True when this Windows program runs under wine rather than on Windows (wine's ntdll
/// answers `wine_get_version`); false on every other host.
bool running_under_wine();

/// Skips the rest of a test only under wine, saying which piece wine lacks; on Windows
/// and everywhere else the test runs.
#define AMBREL_SKIP_UNDER_WINE(what_wine_lacks)                                                          \
    do {                                                                                                 \
        if (::ambrel::testing::running_under_wine()) GTEST_SKIP() << "wine lacks " << (what_wine_lacks); \
    } while (false)

/// Polls `pred` until it holds or `timeout` passes; returns its last answer.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Starts this test program again, through the client's own process layer, running only
/// the disabled case `test` ("Suite.DISABLED_Case"): the work of a second process in a
/// test that needs several. `env` is set on top of this process's environment (it tells
/// the case that a test started it) and `args` follow the test selection. Its input is
/// empty and its outputs are pipes the caller may take; a case writes little to them.
Result<process::Process> start_disabled_case(std::string_view test,
                                             std::vector<std::pair<std::string, std::string>> env = {},
                                             std::vector<std::string> args = {});

}  // namespace ambrel::testing
