// The development platform as a person runs it: a real process on loopback, driven by
// the client's own platform calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "keldo_api/device_calls.h"
#include "keldo_api/exchange_log.h"
#include "keldo_api/http_client.h"
#include "keldo_api/report_calls.h"
#include "keldo_api/task_calls.h"
#include "test_support.h"

extern char** environ;

namespace ambrel::testing {
namespace {

// dev-platform started for one test and ended with it.
class DevPlatformProcess {
public:
    DevPlatformProcess() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string program = AMBREL_DEV_PLATFORM;
        char* argv[] = {program.data(), nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("cannot start dev-platform");
        base_url_ = read_line(std::chrono::seconds(10));
    }
    ~DevPlatformProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    DevPlatformProcess(const DevPlatformProcess&) = delete;
    DevPlatformProcess& operator=(const DevPlatformProcess&) = delete;

    const std::string& base_url() const { return base_url_; }

    /// Sends SIGTERM and gives the exit status (-1 when it did not end normally).
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string read_line(std::chrono::milliseconds timeout) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        throw std::runtime_error("dev-platform printed no base URL");
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string base_url_;
};

// Plain requests to the development routes, which the client never calls.
int dev_post(const std::string& url) {
    auto client = build_http_client();
    auto sent = client->send({"POST", url, {{"Content-Type", "application/json"}}, "{}"});
    return std::holds_alternative<http::Response>(sent) ? std::get<http::Response>(sent).status : -1;
}

class DevPlatform : public ::testing::Test {
protected:
    void SetUp() override { previous_log_ = override_exchange_log_dirs(std::vector<fs::path>{log_dir_.path()}); }
    void TearDown() override { override_exchange_log_dirs(previous_log_); }

    TempDir log_dir_;
    std::optional<std::vector<fs::path>> previous_log_;
    DevPlatformProcess platform_;
};

TEST_F(DevPlatform, BindClaimRunReportAndUnbind) {
    ASSERT_EQ(platform_.base_url().rfind("http://127.0.0.1:", 0), 0u) << platform_.base_url();
    KeldoConfig k;
    k.apiBase = platform_.base_url();

    const auto preview = post_binding_preview(k, "DEMO-TAOBAO");
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ((*preview)["appId"], "taobao");
    EXPECT_FALSE(post_binding_preview(k, "NO-SUCH-CODE").ok());

    const auto bound = post_device_bind(k, "DEMO-TAOBAO", "测试电脑");
    ASSERT_TRUE(bound.ok()) << bound.error();
    k.deviceId = (*bound)["deviceId"].get<std::string>();
    k.deviceToken = (*bound)["deviceToken"].get<std::string>();
    EXPECT_EQ(k.deviceId.rfind("dev_", 0), 0u) << k.deviceId;
    EXPECT_EQ(k.deviceToken.rfind("kdt_", 0), 0u);

    // A wrong token is refused the way the client recognises.
    KeldoConfig wrong = k;
    wrong.deviceToken = "kdt_wrong";
    const auto refused = get_device_bindings(wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), R"(Keldo HTTP 401 Unauthorized: {"code":40101,"message":"DEVICE_TOKEN_INVALID"})");

    ASSERT_TRUE(post_device_binding(k, "DEMO-PDD").ok());
    const auto bindings = get_device_bindings(k);
    ASSERT_TRUE(bindings.ok()) << bindings.error();
    ASSERT_EQ((*bindings)["items"].size(), 2u);
    EXPECT_EQ((*bindings)["items"][0]["status"], "ACTIVE");

    const auto claimed = post_task_claim(k);
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    ASSERT_TRUE(claimed->has_value());
    const std::string task_id = (**claimed)["taskId"].get<std::string>();
    EXPECT_EQ((**claimed)["attemptNo"], 1);

    const auto listed = get_device_tasks(k, 1, 20, "", "", "");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ((*listed)["activeTasks"].size(), 1u);
    EXPECT_EQ((*listed)["activeTasks"][0]["taskId"], task_id);

    auto beat = post_task_heartbeat(k, task_id, 1, "RUNNING");
    ASSERT_TRUE(beat.ok()) << beat.error();
    EXPECT_EQ((*beat)["nextAction"], "CONTINUE");
    EXPECT_EQ(dev_post(platform_.base_url() + "/dev/tasks/" + task_id + "/request-cancel"), 200);
    beat = post_task_heartbeat(k, task_id, 1, "RUNNING");
    ASSERT_TRUE(beat.ok()) << beat.error();
    EXPECT_EQ((*beat)["nextAction"], "CANCEL");

    const auto report = post_task_report(k, task_id, {{"taskId", task_id}, {"status", "CANCELLED"}});
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_TRUE(report->accepted);
    const auto artifacts = post_task_artifacts(k, task_id, fs::path("/a/events.jsonl"), std::nullopt, {}, "run-1");
    ASSERT_TRUE(artifacts.ok()) << artifacts.error();
    EXPECT_EQ(artifacts->stored, std::vector<std::string>{"/a/events.jsonl"});

    // Claim until the queue is empty: then the platform answers 204.
    for (int i = 0; i < 10; ++i) {
        auto next = post_task_claim(k);
        ASSERT_TRUE(next.ok()) << next.error();
        if (!next->has_value()) break;
        ASSERT_LT(i, 9) << "the queue never ran empty";
    }

    const auto removed = delete_device_binding(k, (*bindings)["items"][0]["bindingId"].get<std::uint64_t>());
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ((*get_device_bindings(k))["items"].size(), 1u);

    // The desktop update endpoint says there is no update.
    auto client = build_http_client();
    auto update = client->send({"GET", platform_.base_url() + "/api/v1/rpa/desktop/updates?channel=stable&current_version=0.0.2", {}, {}});
    ASSERT_TRUE(std::holds_alternative<http::Response>(update));
    EXPECT_EQ(std::get<http::Response>(update).status, 204);

    EXPECT_EQ(platform_.stop(), 0);
}

}  // namespace
}  // namespace ambrel::testing
