// The headless command runner as a user runs it: a real process on a real directory.
#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

ProcessResult invoke(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {AMBREL_INVOKE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input);
}

TEST(AmbrelInvoke, PreparesTheDataDirectoryAndAnswersUnknownCommands) {
    TempDir dir;
    const auto data = dir / "fresh";  // need not exist yet
    const auto r = invoke({"--data-dir", data.string(), "no_such_command", "{}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"err\":\"Command no_such_command not found\"}\n");
    EXPECT_TRUE(fs::is_directory(data / "data"));
    EXPECT_TRUE(fs::is_directory(data / "artifacts"));
}

TEST(AmbrelInvoke, LinesModeAnswersEachCallInOrder) {
    TempDir dir;
    const auto r = invoke({"--data-dir", dir.path().string(), "--lines"},
                          "first {}\n\n# a comment\nsecond\n  third {\"a\":1}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"err\":\"Command first not found\"}\n{\"err\":\"Command second not found\"}\n"
              "{\"err\":\"Command third not found\"}\n");
}

TEST(AmbrelInvoke, UsageErrors) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"no_data_dir_given"},
        {"--data-dir", dir.path().string()},
        {"--data-dir", dir.path().string(), "cmd", "{not json"},
        {"--data-dir", dir.path().string(), "cmd", "{}", "extra"},
        {"--data-dir", dir.path().string(), "--frobnicate", "cmd"},
    };
    for (const auto& args : cases) {
        const auto r = invoke(args);
        EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args.back());
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

TEST(AmbrelInvoke, SetUpFailureIsReported) {
    TempDir dir;
    write_file(dir / "data", "a file where the directory should be");
    const auto r = invoke({"--data-dir", dir.path().string(), "anything"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("set-up failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ambrel::testing
