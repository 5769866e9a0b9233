#include "keldo_api/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace ambrel::http {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps the easy handle inside the multi handle only while the transfer runs.
class Attached {
public:
    Attached(CURLM* m, CURL* e) : m_(m), e_(e), code_(curl_multi_add_handle(m, e)) {}
    ~Attached() {
        if (code_ == CURLM_OK) curl_multi_remove_handle(m_, e_);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    CURLMcode code() const { return code_; }

private:
    CURLM* m_;
    CURL* e_;
    CURLMcode code_;
};

std::mutex g_timeouts_mutex;
Timeouts g_timeouts = kDefaultTimeouts;

Timeouts current_timeouts() {
    std::lock_guard lock(g_timeouts_mutex);
    return g_timeouts;
}

CURLcode global_init() {
    // Once per process, before the first handle; thread-safe through the static.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Control characters would end the header line early: a value holding CR LF could add
// headers of its own to the request.
bool valid_header_text(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 32 && b != '\t') || b == 127;
    });
}

FailureKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return FailureKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return FailureKind::Connect;
        default: return FailureKind::Other;
    }
}

// Only these are redirects. Every other status is the final reply, whatever headers it
// carries: a 304 or 300 with a Location must not send the body and the token elsewhere.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The handle of one client with what its transfers need.
struct Easy {
    EasyHandle handle;
    Timeouts timeouts{};
    std::array<char, CURL_ERROR_SIZE> errbuf{};
};

// One request of a redirect chain.
struct Hop {
    std::string method;
    std::string url;
    std::vector<Header> headers;
    const std::string* body = nullptr;  // none: no body at all
};

// Scheme, host and port: where a token may go.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
    struct UrlDeleter {
        void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&u](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    for (std::string* t : {&*scheme, &*host})
        for (char& c : *t)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// What the callbacks learn during one transfer (one request of a redirect chain).
struct Transfer {
    long block_status = 0;  // status of the header block being read
    bool block_has_location = false;
    std::vector<Header> block_headers;
    bool headers_done = false;  // the final reply's status and headers have arrived
    Clock::time_point headers_at{};
    std::vector<Header> headers;
    std::string body;
    bool body_too_large = false;  // the body passed kMaxReplyBodyBytes and was not read on
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (t.headers_done) return n;  // trailers of a chunked body
    if (line.rfind("HTTP/", 0) == 0) {
        // A new reply begins (after a 1xx or a followed redirect).
        t.block_status = 0;
        t.block_has_location = false;
        t.block_headers.clear();
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && sp + 3 < line.size()) {
            long code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') return n;
                code = code * 10 + (line[i] - '0');
            }
            t.block_status = code;
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        const bool interim = t.block_status < 200 || (is_followed_redirect(t.block_status) && t.block_has_location);
        if (!interim) {
            t.headers_done = true;
            t.headers_at = Clock::now();
            t.headers = std::move(t.block_headers);
            t.block_headers.clear();
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    Header h{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))};
    if (ascii_iequals(h.name, "location") && !h.value.empty()) t.block_has_location = true;
    t.block_headers.push_back(std::move(h));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > kMaxReplyBodyBytes - t.body.size()) {
        t.body_too_large = true;
        return 0;  // ends the transfer with a write error
    }
    t.body.append(data, n);
    return n;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

Timeouts set_timeouts_for_testing(Timeouts t) {
    std::lock_guard lock(g_timeouts_mutex);
    return std::exchange(g_timeouts, t);
}

struct HttpClient::Impl : Easy {};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create() {
    auto fail = [](std::string_view why) { return err("Failed to build HTTP client: {}", why); };
    if (const CURLcode rc = global_init(); rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    auto impl = std::make_unique<Impl>();
    impl->handle.reset(curl_easy_init());
    if (!impl->handle) return fail("curl_easy_init failed");
    impl->timeouts = current_timeouts();
    CURL* h = impl->handle.get();

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, impl->errbuf.data());
    set(CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: requests run on many threads
    // No proxy of any kind: the empty text also keeps libcurl from the proxy variables.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl->timeouts.connect.count()));
    // Redirects are followed by send(), not by libcurl (see there).
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // The platform speaks HTTP; no other scheme is reachable, not even through a redirect.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // The system's roots there are the Windows certificate store, not a bundle file.
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    return HttpClient(std::move(impl));
}

namespace {

// Runs one request of the chain to its end; nullopt when it completed.
std::optional<TransferError> perform(Easy& easy, CURLM* multi, const Hop& hop, Transfer& transfer,
                                     Clock::time_point headers_deadline) {
    CURL* h = easy.handle.get();
    easy.errbuf[0] = '\0';
    auto failure = [&easy, &transfer](CURLcode code) {
        if (code == CURLE_WRITE_ERROR && transfer.body_too_large)
            return TransferError{FailureKind::Other, fmt::format("reply body exceeds {} MiB", kMaxReplyBodyBytes >> 20)};
        const std::string_view buf(easy.errbuf.data());
        return TransferError{classify(code), buf.empty() ? std::string(curl_easy_strerror(code)) : std::string(buf)};
    };

    Slist list;
    auto add_line = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        if (!list) list.reset(next);  // later appends return the same head
        return true;
    };
    bool has_content_type = false;
    for (const auto& header : hop.headers) {
        if (ascii_iequals(header.name, "content-type")) has_content_type = true;
        // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
        if (!add_line(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
            return TransferError{FailureKind::Other, "out of memory"};
    }
    if (hop.body) {
        // No "Expect: 100-continue" pause before larger bodies, and no form type of libcurl's own.
        if (!add_line("Expect:")) return TransferError{FailureKind::Other, "out of memory"};
        if (!has_content_type && !add_line("Content-Type:")) return TransferError{FailureKind::Other, "out of memory"};
    }

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_URL, hop.url.c_str());
    set(CURLOPT_HTTPHEADER, list.get());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (hop.body) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        set(CURLOPT_POSTFIELDS, hop.body->data());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (hop.method != "GET" && hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (rc != CURLE_OK) return failure(rc);

    Attached attached(multi, h);
    if (attached.code() != CURLM_OK) return TransferError{FailureKind::Other, curl_multi_strerror(attached.code())};

    // Driven by hand rather than curl_easy_perform, so that the wait for the headers and
    // the body read each get their own limit.
    while (true) {
        int running = 0;
        if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
            return TransferError{FailureKind::Other, curl_multi_strerror(mc)};
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                const CURLcode done = msg->data.result;
                if (done != CURLE_OK) return failure(done);
                return std::nullopt;
            }
        const auto now = Clock::now();
        const auto deadline = transfer.headers_done ? transfer.headers_at + easy.timeouts.body : headers_deadline;
        if (now >= deadline) return TransferError{FailureKind::Timeout, "operation timed out"};
        const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200));
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
        if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr); mc != CURLM_OK)
            return TransferError{FailureKind::Other, curl_multi_strerror(mc)};
    }
}

Response final_response(Easy& easy, Transfer& transfer, std::optional<TransferError> body_error) {
    Response response;
    long status = 0;
    curl_easy_getinfo(easy.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    // A reply that ended without a header block counted as final still had its headers.
    response.headers = transfer.headers_done ? std::move(transfer.headers) : std::move(transfer.block_headers);
    response.body = std::move(transfer.body);
    response.body_error = std::move(body_error);
    return response;
}

}  // namespace

SendResult HttpClient::send(const Request& request) {
    for (const auto& header : request.headers) {
        if (!valid_header_text(header.name) || header.name.find(':') != std::string::npos)
            return TransferError{FailureKind::Other, fmt::format("invalid HTTP header name {}", header.name)};
        if (!valid_header_text(header.value))
            return TransferError{FailureKind::Other, fmt::format("invalid HTTP header value for {}", header.name)};
    }
    Multi multi(curl_multi_init());
    if (!multi) return TransferError{FailureKind::Other, "curl_multi_init failed"};

    // Redirects are followed here rather than by libcurl, which would follow a Location
    // on any 3xx status. The limit for the headers runs across the whole chain.
    const auto headers_deadline = Clock::now() + impl_->timeouts.headers;
    const std::optional<Origin> first_origin = origin_of(request.url);
    Hop hop{request.method, request.url, request.headers, request.body ? &*request.body : nullptr};
    for (int redirects = 0;; ++redirects) {
        Transfer transfer;
        std::optional<TransferError> failed = perform(*impl_, multi.get(), hop, transfer, headers_deadline);
        if (failed && !transfer.headers_done) return std::move(*failed);
        if (transfer.headers_done) return final_response(*impl_, transfer, std::move(failed));

        // A redirect to follow, its body read to the end. A Location that names no URL
        // leaves the reply as the final one.
        char* location = nullptr;
        if (!is_followed_redirect(transfer.block_status) || !transfer.block_has_location ||
            curl_easy_getinfo(impl_->handle.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
            return final_response(*impl_, transfer, std::nullopt);
        if (redirects == kMaxRedirects)
            return TransferError{FailureKind::Other, fmt::format("Maximum ({}) redirects followed", kMaxRedirects)};
        hop.url = location;
        // 301 and 302 turn a POST into a GET, 303 turns everything into one; 307 and 308
        // repeat the request as it was.
        if (transfer.block_status == 303 || ((transfer.block_status == 301 || transfer.block_status == 302) &&
                                              hop.method == "POST")) {
            hop.method = "GET";
            hop.body = nullptr;
            std::erase_if(hop.headers, [](const Header& h) { return ascii_iequals(h.name, "content-type"); });
        }
        // The token goes to the first host only, never along a redirect to another host,
        // port or scheme (nor back after one).
        if (!first_origin || origin_of(hop.url) != first_origin)
            std::erase_if(hop.headers, [](const Header& h) { return ascii_iequals(h.name, "authorization"); });
    }
}


std::optional<std::string_view> reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

std::string status_with_reason(std::uint16_t status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace ambrel::http

namespace ambrel {

Result<http::HttpClient> build_http_client() { return http::HttpClient::create(); }

}  // namespace ambrel
