#pragma once
// A stand-in for the task platform in tests: a real HTTP server on 127.0.0.1 (a free
// port) in this process. It records every request and answers each route with scripted
// replies: status, headers and body, or a slow reply, a connection cut before or after
// the headers, a body that stalls half-way, a large or endless body written piece by piece.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel::testing {

struct RecordedRequest {
    std::string method;
    std::string path;   // as sent, before any "?" (not decoded)
    std::string query;  // as sent, after the "?"; empty when there is none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first value of a header, names in any case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    enum class Cut {
        None,
        BeforeHeaders,  // the connection is closed without a byte of reply
        AfterHeaders,   // status, headers and part of the body, then closed
    };

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before status and headers
    Cut cut = Cut::None;
    std::chrono::milliseconds stall{0};  // after the first half of the body
    // Written piece by piece instead of held whole: when non-zero, `body` repeated (and
    // cut) to this many bytes, sent with that Content-Length.
    std::uint64_t streamed_bytes = 0;
    bool endless = false;  // `body` repeated without end (chunked) until the client hangs up

    static Reply json(int status, std::string body) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    /// 200 with {"code":0,"message":"ok","data":DATA} (DATA is JSON text).
    static Reply ok(std::string_view data_json);
    /// 200 with {"code":CODE,"message":MESSAGE} (MESSAGE as a JSON string).
    static Reply api_error(int code, std::string_view message);

    /// Copies with one thing changed, for scripting in one expression.
    Reply delayed(std::chrono::milliseconds d) const { return with([d](Reply& r) { r.delay = d; }); }
    Reply stalled(std::chrono::milliseconds d) const { return with([d](Reply& r) { r.stall = d; }); }
    Reply cut_at(Cut c) const { return with([c](Reply& r) { r.cut = c; }); }
    Reply streamed(std::uint64_t total) const { return with([total](Reply& r) { r.streamed_bytes = total; }); }
    Reply without_end() const { return with([](Reply& r) { r.endless = true; }); }
    Reply typed(std::string type) const { return with([&type](Reply& r) { r.content_type = type; }); }
    Reply header(std::string name, std::string value) const {
        return with([&](Reply& r) { r.headers.emplace_back(name, value); });
    }

private:
    template <class F>
    Reply with(F change) const {
        Reply r = *this;
        change(r);
        return r;
    }
};

using Responder = std::function<Reply(const RecordedRequest&)>;

class FakePlatform {
public:
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    /// "http://127.0.0.1:PORT".
    std::string base_url() const;
    int port() const;

    /// Every request of `method` to `path` (exact, without the query) gets `reply`.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Responder responder);
    /// One reply per request in order; the last one answers every later request.
    void on_sequence(std::string method, std::string path, std::vector<Reply> replies);

    /// All requests so far, in the order they arrived.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A loopback port on which nothing listens (a connection to it is refused).
int unused_port();

}  // namespace ambrel::testing
