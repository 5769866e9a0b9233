// The fake platform of the Windows tests: the same interface as on Linux, served by the
// native fake-platform-server that tests/support/with-fake-platform starts beside the
// test program. Each FakePlatform holds one control connection, and with it a platform
// of its own in the server; routes answered by a Responder are answered here, the server
// asking for each reply over the connection.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_platform.h"
#include "fake_platform_wire.h"

namespace ambrel::testing {

namespace {

using nlohmann::json;

// Drives a fake platform in another process over one loopback TCP connection that carries
// newline-terminated JSON. The constructor connects, starts a reader thread and waits for the
// first answer, which holds the platform's port. From then on the registering and listing methods
// go through Impl::call, which sends a command and blocks until the reader queues the answer.
// Events on the same connection are requests for routes with a Responder; each gets a thread that
// runs the Responder and sends back its reply. One mutex guards the state these threads share, and
// another keeps socket writes whole.
void start_winsock() {
    // The static runs WSAStartup once per process, even with several threads arriving together,
    // and keeps its outcome: after a failure each later call throws too.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("fake platform: WSAStartup failed");
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    return a;
}

// Folds ASCII letters only and ignores the locale, which is enough for HTTP header names:
// "Content-Type" equals "content-type".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // With repeated headers the first match in stored order wins.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// The data is pasted in as it is, so it must already be valid JSON: ok("[1]") gives
// {"code":0,"message":"ok","data":[1]}.
Reply Reply::ok(std::string_view data_json) {
    return json(200, std::string(R"({"code":0,"message":"ok","data":)") + std::string(data_json) + "}");
}

Reply Reply::api_error(int code, std::string_view message) {
    // The HTTP status stays 200 and the failure shows only in the body's code. Inside a Reply
    // member the bare name json means the static function, hence the qualified type.
    return json(200, nlohmann::json{{"code", code}, {"message", message}}.dump());
}

struct FakePlatform::Impl {
    SOCKET socket = INVALID_SOCKET;
    int port = 0;
    std::thread reader;

    std::mutex write_mutex;
    // Answers carry no id, so they are matched to calls by order alone; two calls in flight could
    // take each other's answer.
    std::mutex call_mutex;  // one call at a time waits for its answer

    std::mutex mutex;
    std::condition_variable answered;
    std::deque<json> answers;
    bool closed = false;
    std::map<std::pair<std::string, std::string>, Responder> responders;
    std::vector<std::thread> responding;

    // Called from the test's threads and from responder threads; the lock spans the whole loop
    // because ::send may take only part of a line, and another message must not land in the
    // middle. A failed write returns quietly, and a waiting call learns of the loss when the
    // reader sets closed.
    void send(const json& msg) {
        const std::string text = msg.dump() + "\n";
        std::lock_guard lock(write_mutex);
        std::size_t done = 0;
        while (done < text.size()) {
            const int n = ::send(socket, text.data() + done, static_cast<int>(text.size() - done), 0);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    json call(const json& msg) {
        std::lock_guard call_lock(call_mutex);
        send(msg);
        std::unique_lock lock(mutex);
        answered.wait(lock, [this] { return closed || !answers.empty(); });
        // An answer queued before the connection ended is still delivered; only an empty queue
        // counts as a lost server.
        if (answers.empty()) throw std::runtime_error("fake platform: the server closed the connection");
        json answer = std::move(answers.front());
        answers.pop_front();
        if (answer.contains("error")) throw std::runtime_error("fake platform: " + answer["error"].get<std::string>());
        return answer;
    }

    // Runs on a thread of its own for one event. The id goes back unchanged, since replies may
    // leave in a different order than their requests came. It uses send rather than call because
    // the server does not acknowledge a reply.
    void answer_request(const json& event) {
        const long long id = event.at("id").get<long long>();
        RecordedRequest request = wire::request_from_json(event.at("request"));
        Responder responder;
        {
            // The Responder is copied out so that it runs without the mutex; it may then register
            // routes or list requests, which need the reader to take that same mutex.
            std::lock_guard lock(mutex);
            if (auto it = responders.find({request.method, request.path}); it != responders.end())
                responder = it->second;
        }
        Reply reply = responder ? responder(request) : Reply::json(404, "no responder");
        send({{"op", "reply"}, {"id", id}, {"reply", wire::to_json(reply)}});
    }

    void read_messages() {
        std::string pending;
        char buf[65536];
        for (;;) {
            const int n = ::recv(socket, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            // One recv may bring several lines or only part of one; complete lines are handled now
            // and the rest stays in pending for the next round.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                json msg = json::parse(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                if (msg.contains("event")) {
                    // A responder may wait for later requests: it gets a thread of its own.
                    std::lock_guard lock(mutex);
                    // The event is captured by value because msg is gone before the thread need
                    // have started.
                    responding.emplace_back([this, event = msg["event"]] { answer_request(event); });
                } else {
                    std::lock_guard lock(mutex);
                    answers.push_back(std::move(msg["answer"]));
                    answered.notify_all();
                }
            }
        }
        std::lock_guard lock(mutex);
        // Set under the mutex so that a waiter cannot check the flag, miss the notification and
        // then sleep for good.
        closed = true;
        answered.notify_all();
    }
};

FakePlatform::FakePlatform() : impl_(std::make_unique<Impl>()) {
    start_winsock();
    const char* control = std::getenv("AMBREL_FAKE_PLATFORM_CONTROL");
    if (control == nullptr)
        throw std::runtime_error(
            "fake platform: AMBREL_FAKE_PLATFORM_CONTROL is not set; run the test through "
            "tests/support/with-fake-platform");
    impl_->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in a = loopback(std::atoi(control));
    if (impl_->socket == INVALID_SOCKET ||
        ::connect(impl_->socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("fake platform: cannot reach the server");
    impl_->reader = std::thread([this] { impl_->read_messages(); });
    std::unique_lock lock(impl_->mutex);
    // The server sends the port without being asked. It has to be taken off the queue here, or the
    // first call would receive it as its own answer.
    impl_->answered.wait(lock, [this] { return impl_->closed || !impl_->answers.empty(); });
    if (impl_->answers.empty()) throw std::runtime_error("fake platform: the server closed the connection");
    impl_->port = impl_->answers.front().at("port").get<int>();
    impl_->answers.pop_front();
}

FakePlatform::~FakePlatform() {
    // The server drops its platform when the connection ends; the reader sees the end.
    ::shutdown(impl_->socket, SD_SEND);
    // The reader is the only thread that adds to responding, so once it is joined the list can be
    // walked without the lock. The socket is closed last, as responder threads may still be
    // sending on it.
    if (impl_->reader.joinable()) impl_->reader.join();
    for (auto& t : impl_->responding) t.join();
    ::closesocket(impl_->socket);
}

std::string FakePlatform::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakePlatform::port() const { return impl_->port; }

void FakePlatform::on(std::string method, std::string path, Reply reply) {
    on_sequence(std::move(method), std::move(path), {std::move(reply)});
}

void FakePlatform::on(std::string method, std::string path, Responder responder) {
    {
        std::lock_guard lock(impl_->mutex);
        // Stored before the server hears of the route, so that a request arriving at once finds
        // its Responder. The key copies both strings, which the command below still needs.
        impl_->responders[{method, path}] = std::move(responder);
    }
    impl_->call({{"op", "respond"}, {"method", method}, {"path", path}});
}

void FakePlatform::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("on_sequence needs at least one reply");
    auto list = json::array();
    for (const auto& r : replies) list.push_back(wire::to_json(r));
    // Returns only after the server has confirmed, so the route is in place when the test goes on.
    impl_->call({{"op", "on"}, {"method", method}, {"path", path}, {"replies", list}});
}

std::vector<RecordedRequest> FakePlatform::requests() const {
    std::vector<RecordedRequest> out;
    const json answer = impl_->call({{"op", "requests"}});  // held: the loop walks a part of it
    for (const auto& r : answer.at("requests")) out.push_back(wire::request_from_json(r));
    return out;
}

std::vector<RecordedRequest> FakePlatform::requests(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    // The list is a temporary owned by this loop, so its matching entries can be moved out.
    for (auto& r : requests())
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

int unused_port() {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("unused_port: no socket");
    // Port 0 lets the system pick a free port; getsockname then reads back which one it chose.
    sockaddr_in a = loopback(0);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::closesocket(s);
        throw std::runtime_error("unused_port: cannot bind");
    }
    ::closesocket(s);  // bound but never listening: nothing answers there
    return ntohs(a.sin_port);
}

}  // namespace ambrel::testing
