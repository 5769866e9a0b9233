// The fake platform as a native server for the Windows tests, which run under wine (or
// on Windows) where cpp-httplib does not build. It listens for control connections on a
// loopback port, which it prints on its first line of output; every control connection
// gets a fake platform of its own (the one a test constructs), alive until the
// connection closes. See fake_platform_wire.h for the messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fake_platform.h"
#include "fake_platform_wire.h"

namespace ambrel::testing {
namespace {

using nlohmann::json;

// Serves one control connection: run owns a FakePlatform for as long as the peer keeps sending,
// and turns each line read into a call on it. Commands are answered in order on the session's
// thread. Requests for routes the test answers come in through ask on other threads, which send an
// event and sleep until handle files the reply under the same id. Those threads share the reply
// map, the id counter and the closed flag under one mutex, with a second one for socket writes.
// serve accepts the connections and gives each its own detached thread.
class Session {
public:
    explicit Session(int fd) : fd_(fd) {}
    ~Session() { ::close(fd_); }

    void run() {
        {
            FakePlatform platform;
            // Sent before any command is read, because the peer waits for the port before it sends
            // one.
            send({{"answer", {{"port", platform.port()}}}});
            std::string line;
            while (read_line(line)) {
                json msg;
                try {
                    msg = json::parse(line);
                    handle(platform, msg);
                } catch (const std::exception& e) {
                    // A malformed line or a missing key becomes an error answer, so the peer's
                    // waiting call throws instead of blocking, and the session goes on.
                    send({{"answer", {{"error", e.what()}}}});
                }
            }
            // Responders still waiting give up, so that the platform can stop.
            {
                // This must come before the block ends and destroys the platform. Taking the mutex
                // keeps a responder from missing the change between its check and its sleep.
                std::lock_guard lock(mutex_);
                closed_ = true;
            }
            replied_.notify_all();
        }
    }

private:
    void handle(FakePlatform& platform, const json& msg) {
        const std::string op = msg.at("op").get<std::string>();
        if (op == "on") {
            std::vector<Reply> replies;
            for (const auto& r : msg.at("replies")) replies.push_back(wire::reply_from_json(r));
            platform.on_sequence(msg.at("method").get<std::string>(), msg.at("path").get<std::string>(),
                                 std::move(replies));
            send({{"answer", {{"ok", true}}}});
        } else if (op == "respond") {
            platform.on(msg.at("method").get<std::string>(), msg.at("path").get<std::string>(),
                        [this](const RecordedRequest& r) { return ask(r); });
            send({{"answer", {{"ok", true}}}});
        } else if (op == "reply") {
            {
                std::lock_guard lock(mutex_);
                replies_[msg.at("id").get<long long>()] = wire::reply_from_json(msg.at("reply"));
            }
            // Wakes every waiter because they share one condition variable. If requests 0 and 1
            // are waiting and the reply to 1 comes first, 0 finds no entry and sleeps again.
            replied_.notify_all();
        } else if (op == "requests") {
            auto list = json::array();
            for (const auto& r : platform.requests()) list.push_back(wire::to_json(r));
            send({{"answer", {{"requests", list}}}});
        } else {
            send({{"answer", {{"error", "unknown op " + op}}}});
        }
    }

    // A request for a route the test answers itself: the test's process computes the reply.
    Reply ask(const RecordedRequest& r) {
        long long id = 0;
        {
            std::lock_guard lock(mutex_);
            // Ids are not reused within a session, so a reply that comes after its wait ended
            // cannot be taken for another request's.
            id = next_id_++;
        }
        // Sent without holding mutex_, so a slow write does not block other replies. A reply that
        // arrives before the wait begins is not lost, as the predicate looks in the map first.
        send({{"event", {{"id", id}, {"request", wire::to_json(r)}}}});
        std::unique_lock lock(mutex_);
        replied_.wait_for(lock, std::chrono::seconds(120), [&] { return closed_ || replies_.count(id) != 0; });
        auto it = replies_.find(id);
        // Reached after 120 seconds without a reply, or when the connection closed first; the HTTP
        // client then gets a 500 instead of hanging.
        if (it == replies_.end()) return Reply::json(500, "the test did not answer");
        Reply reply = std::move(it->second);
        replies_.erase(it);
        return reply;
    }

    void send(const json& msg) {
        const std::string text = msg.dump() + "\n";
        std::lock_guard lock(write_mutex_);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Looks in pending_ before receiving, since an earlier recv may have brought several lines and
    // waiting for more data could block with a command at hand. At the end of the connection an
    // unfinished line is dropped.
    bool read_line(std::string& line) {
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return true;
            }
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int fd_;
    std::string pending_;
    std::mutex write_mutex_;
    std::mutex mutex_;
    std::condition_variable replied_;
    std::map<long long, Reply> replies_;
    long long next_id_ = 0;
    bool closed_ = false;
};

int serve() {
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and getsockname reads it back for
    // printing.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("fake-platform-server");
        return 1;
    }
    std::printf("%d\n", ntohs(a.sin_port));
    // Output to a pipe is buffered, and this function goes on to loop without returning, so
    // without the flush the starter could wait forever for the port.
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd] { Session(fd).run(); }).detach();
    }
}

}  // namespace
}  // namespace ambrel::testing

int main() { return ambrel::testing::serve(); }
