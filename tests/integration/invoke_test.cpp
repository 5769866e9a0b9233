// The headless command runner as a user runs it: a real process on a real directory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/json/value.h"
#include "fake_platform.h"
#include "process.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

// Prefixes the path of the built runner, so a test lists just what a user would type after the
// program's name. It leaves the environment alone; the test that has to change a variable calls
// run_process itself.
ProcessResult invoke(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {AMBREL_INVOKE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input);
}

TEST(AmbrelInvoke, PreparesTheDataDirectoryAndAnswersUnknownCommands) {
    TempDir dir;
    const auto data = dir / "fresh";  // need not exist yet
    // An unknown command still exits with 0: its error is an ordinary answer on standard output,
    // unlike the usage errors (2) and the set-up failure (1) tested below.
    const auto r = invoke({"--data-dir", data.string(), "no_such_command", "{}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"err\":\"Command no_such_command not found\"}\n");
    EXPECT_TRUE(fs::is_directory(data / "data"));
    EXPECT_TRUE(fs::is_directory(data / "artifacts"));
}

TEST(AmbrelInvoke, LinesModeAnswersEachCallInOrderUnderItsLineNumber) {
    TempDir dir;
    const auto r = invoke({"--data-dir", dir.path().string(), "--lines"},
                          "first {}\n\n# a comment\nsecond\nsleep 10\n  third {\"a\":1}\n& fourth");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 {\"err\":\"Command first not found\"}\n4 {\"err\":\"Command second not found\"}\n"
              "6 {\"err\":\"Command third not found\"}\n7 {\"err\":\"Command fourth not found\"}\n");
}

// & calls run beside the reading. The platform holds the answer of line 1 until the call of
// line 3 arrives, which the runner only sends once line 2 is answered: so line 1 must
// still be running while lines 2 and 3 are read and answered, and the runner must wait
// for it when the input has ended.
TEST(AmbrelInvoke, BackgroundCallsAnswerWhenTheyArriveAndAreWaitedFor) {
    TempDir dir;
    FakePlatform platform;
    std::mutex m;
    std::condition_variable cv;
    bool last_seen = false;
    platform.on("POST", "/api/v1/rpa/bindings/preview", [&](const RecordedRequest& req) {
        const auto code = json::Value::parse(req.body)["bindingCode"].get<std::string>();
        std::unique_lock lock(m);
        if (code == "LAST") {
            last_seen = true;
            cv.notify_all();
        } else if (code == "HELD") {
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return last_seen; });
        }
        return Reply::ok(R"({"code":")" + code + R"("})");
    });
    const auto preview = [](const std::string& code) {
        return R"(preview_binding_code {"bindingCode":")" + code + R"("})";
    };
    const std::string input = "&" + preview("HELD") + "\n" + preview("NEXT") + "\n" + preview("LAST") + "\n";
    const auto r = run_process({AMBREL_INVOKE, "--data-dir", dir.path().string(), "--http-log-dir",
                                dir.path().string(), "--lines"},
                               input, {{"KELDO_API_BASE", platform.base_url()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string held = "1 {\"ok\":{\"code\":\"HELD\"}}\n";
    const std::string next = "2 {\"ok\":{\"code\":\"NEXT\"}}\n";
    const std::string last = "3 {\"ok\":{\"code\":\"LAST\"}}\n";
    // Line 1 answers once line 3 has been sent: after line 2, and before or after line 3.
    EXPECT_TRUE(r.out == next + last + held || r.out == next + held + last) << r.out;
    std::lock_guard lock(m);  // the platform's handler may still hold it
    EXPECT_TRUE(last_seen);
}

TEST(AmbrelInvoke, ExitAskedForByACallEndsTheRunAfterItsAnswer) {
    TempDir dir;
    const auto r = invoke({"--data-dir", dir.path().string(), "--lines"},
                          "no_such\ndecline_usage_agreement\nnever_read\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "1 {\"err\":\"Command no_such not found\"}\n2 {\"ok\":null}\n");
}

TEST(AmbrelInvoke, LinesThatCannotBeReadEndTheInputWithAUsageError) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cmd {not json", "line 2: invalid JSON arguments"},
        {"sleep", "line 2: sleep takes a whole number of milliseconds"},
        {"sleep -5", "line 2: sleep takes a whole number of milliseconds"},
        {"sleep 1.5", "line 2: sleep takes a whole number of milliseconds"},
        {"sleep 9999999999", "line 2: sleep takes a whole number of milliseconds"},
        {"&sleep 5", "line 2: sleep cannot run beside the reading"},
        {"&", "line 2: no command after &"},
    };
    for (const auto& [bad, why] : cases) {
        const auto r = invoke({"--data-dir", dir.path().string(), "--lines"}, "first\n" + bad + "\nnever_read\n");
        EXPECT_EQ(r.exit_code, 2) << bad;
        // The answer given before the bad line is kept, and nothing after that line is run.
        EXPECT_EQ(r.out, "1 {\"err\":\"Command first not found\"}\n") << bad;
        EXPECT_NE(r.err.find("ambrel-invoke: " + why), std::string::npos) << bad << ": " << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << bad;
    }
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
        // back() on an empty vector is undefined, and the first case has no arguments.
        EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args.back());
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

TEST(AmbrelInvoke, SetUpFailureIsReported) {
    TempDir dir;
    // The runner needs a directory of this name, as the first test shows; a regular file in its
    // place makes creating it fail.
    write_file(dir / "data", "a file where the directory should be");
    const auto r = invoke({"--data-dir", dir.path().string(), "anything"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("set-up failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ambrel::testing
