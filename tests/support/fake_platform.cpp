#include "fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace ambrel::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int port_of(const sockaddr_in& a) { return ntohs(a.sin_port); }

// The server's end of the connection between the two ports. cpp-httplib does not hand its
// sockets to handlers, so the open descriptors are searched for the one pair.
int find_server_socket(int local_port, int remote_port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (port_of(local) == local_port && port_of(peer) == remote_port) return fd;
    }
    return -1;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

Reply Reply::ok(std::string_view data_json) {
    return json(200, std::string(R"({"code":0,"message":"ok","data":)") + std::string(data_json) + "}");
}

Reply Reply::api_error(int code, std::string_view message) {
    return json(200, nlohmann::json{{"code", code}, {"message", message}}.dump());
}

struct Route {
    Responder responder;
    std::vector<Reply> sequence;
    std::size_t next = 0;
};

struct FakePlatform::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;  // ends delays and stalls when the server stops
    bool stopping = false;
    std::vector<RecordedRequest> recorded;
    std::map<std::pair<std::string, std::string>, Route> routes;

    // Sleeps up to `d`; false when the server is stopping.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, d, [this] { return stopping; });
    }

    Reply reply_for(const RecordedRequest& r) {
        std::unique_lock lock(mutex);
        auto it = routes.find({r.method, r.path});
        if (it == routes.end()) return Reply::json(404, "no reply scripted for " + r.method + " " + r.path);
        Route& route = it->second;
        if (route.responder) {
            Responder responder = route.responder;
            lock.unlock();
            return responder(r);
        }
        const Reply reply = route.sequence.at(std::min(route.next, route.sequence.size() - 1));
        ++route.next;
        return reply;
    }

    // Writes the repeated body in pieces, so that neither side needs it whole in memory;
    // a write to a client that hung up ends it, as does the server stopping.
    void stream(httplib::Response& res, const Reply& reply) {
        std::string piece = reply.body.empty() ? std::string("x") : reply.body;
        while (piece.size() < 64 * 1024) piece += piece;
        auto write_from = [this, piece](std::uint64_t offset, std::uint64_t end, httplib::DataSink& sink) {
            {
                std::lock_guard lock(mutex);
                if (stopping) return false;
            }
            const std::size_t at = static_cast<std::size_t>(offset % piece.size());
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - at, end - offset));
            return sink.write(piece.data() + at, n);
        };
        if (reply.endless) {
            res.set_chunked_content_provider(reply.content_type, [write_from](size_t offset, httplib::DataSink& sink) {
                return write_from(offset, std::numeric_limits<std::uint64_t>::max(), sink);
            });
            return;
        }
        const std::uint64_t total = reply.streamed_bytes;
        res.set_content_provider(static_cast<size_t>(total), reply.content_type,
                                 [write_from, total](size_t offset, size_t, httplib::DataSink& sink) {
                                     return write_from(offset, total, sink);
                                 });
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        const auto q = req.target.find('?');
        r.path = req.target.substr(0, q);
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            // The server's own notes about the connection, not headers that were sent.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            r.headers.emplace_back(k, v);
        }
        r.body = req.body;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(r);
        }

        const Reply reply = reply_for(r);
        if (reply.delay.count() > 0 && !pause(reply.delay)) return;
        if (reply.cut == Reply::Cut::BeforeHeaders) {
            if (const int fd = find_server_socket(req.local_port, req.remote_port); fd >= 0) ::shutdown(fd, SHUT_RDWR);
            return;
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
        if (reply.cut == Reply::Cut::AfterHeaders) {
            // Promise more than is sent, send a part, then let the server drop the connection.
            const std::string part = reply.body.substr(0, reply.body.size() / 2);
            res.set_content_provider(reply.body.size() + 16, reply.content_type,
                                     [part](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset != 0 || part.empty()) return false;
                                         sink.write(part.data(), part.size());
                                         return true;
                                     });
            return;
        }
        if (reply.streamed_bytes > 0 || reply.endless) {
            stream(res, reply);
            return;
        }
        if (reply.stall.count() > 0) {
            const std::string body = reply.body;
            const auto stall = reply.stall;
            res.set_content_provider(body.size(), reply.content_type,
                                     [this, body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                         const std::size_t half = body.size() / 2;
                                         if (offset == 0 && half > 0) {
                                             sink.write(body.data(), half);
                                             return true;
                                         }
                                         if (!pause(stall)) return false;
                                         sink.write(body.data() + offset, body.size() - offset);
                                         return true;
                                     });
            return;
        }
        res.set_content(reply.body, reply.content_type.c_str());
    }
};

FakePlatform::FakePlatform() : impl_(std::make_unique<Impl>()) {
    // A reply written to a connection the client already closed must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    auto& s = impl_->server;
    const httplib::Server::Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
        impl_->handle(req, res);
    };
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    impl_->port = s.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake platform: cannot bind 127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePlatform::~FakePlatform() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakePlatform::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakePlatform::port() const { return impl_->port; }

void FakePlatform::on(std::string method, std::string path, Reply reply) {
    on_sequence(std::move(method), std::move(path), {std::move(reply)});
}

void FakePlatform::on(std::string method, std::string path, Responder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = Route{std::move(responder), {}, 0};
}

void FakePlatform::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("on_sequence needs at least one reply");
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = Route{nullptr, std::move(replies), 0};
}

std::vector<RecordedRequest> FakePlatform::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> FakePlatform::requests(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("unused_port: no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("unused_port: cannot bind");
    }
    ::close(fd);  // bound but never listening: nothing answers there
    return ntohs(a.sin_port);
}

}  // namespace ambrel::testing
