// The HTTP client's transport over libcurl (Linux): one easy handle per client, driven
// through a multi handle so that the wait for the headers and the body read each get a
// limit of their own.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <utility>

#include "keldo_api/http_transport.h"

namespace ambrel::http::transport {

namespace {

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

CURLcode global_init() {
    // Once per process, before the first handle; thread-safe through the static.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc;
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

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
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
        // A new reply begins (after a 1xx).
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

class CurlTransport : public Transport {
public:
    CurlTransport(EasyHandle handle, Multi multi, const Timeouts& timeouts)
        : handle_(std::move(handle)), multi_(std::move(multi)), timeouts_(timeouts) {}

    // The error buffer must stay where libcurl was told it is.
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    char* errbuf() { return errbuf_.data(); }

    HopResult perform(const Hop& hop, Clock::time_point headers_deadline) override;
    std::optional<Origin> origin_of(const std::string& url) override;

private:
    std::optional<TransferError> run(const Hop& hop, Transfer& transfer, Clock::time_point headers_deadline);

    EasyHandle handle_;
    Multi multi_;
    Timeouts timeouts_;
    std::array<char, CURL_ERROR_SIZE> errbuf_{};
};

std::optional<Origin> CurlTransport::origin_of(const std::string& url) {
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

// Runs one request of the chain to its end; nullopt when it completed.
std::optional<TransferError> CurlTransport::run(const Hop& hop, Transfer& transfer,
                                                Clock::time_point headers_deadline) {
    CURL* h = handle_.get();
    errbuf_[0] = '\0';
    auto failure = [this, &transfer](CURLcode code) {
        if (code == CURLE_WRITE_ERROR && transfer.body_too_large) return body_too_large();
        const std::string_view buf(errbuf_.data());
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

    CURLM* multi = multi_.get();
    Attached attached(multi, h);
    if (attached.code() != CURLM_OK) return TransferError{FailureKind::Other, curl_multi_strerror(attached.code())};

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
        const auto deadline = transfer.headers_done ? transfer.headers_at + timeouts_.body : headers_deadline;
        if (now >= deadline) return TransferError{FailureKind::Timeout, "operation timed out"};
        const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200));
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
        if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr); mc != CURLM_OK)
            return TransferError{FailureKind::Other, curl_multi_strerror(mc)};
    }
}

HopResult CurlTransport::perform(const Hop& hop, Clock::time_point headers_deadline) {
    Transfer transfer;
    std::optional<TransferError> failed = run(hop, transfer, headers_deadline);
    if (failed && !transfer.headers_done) return std::move(*failed);

    HopReply reply;
    long status = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<std::uint16_t>(status);
    reply.body = std::move(transfer.body);
    reply.body_error = std::move(failed);
    if (transfer.headers_done) {
        reply.headers = std::move(transfer.headers);
        return reply;
    }
    // Completed without a final header block: a redirect to follow (its body read to the
    // end), or a reply that ended there. A Location that names no URL leaves it final.
    reply.headers = std::move(transfer.block_headers);
    char* location = nullptr;
    if (is_followed_redirect(transfer.block_status) && transfer.block_has_location &&
        curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        reply.redirect_url = location;
    return reply;
}

}  // namespace

Result<std::unique_ptr<Transport>> make_transport(const Timeouts& timeouts) {
    if (const CURLcode rc = global_init(); rc != CURLE_OK) return err_text(curl_easy_strerror(rc));
    EasyHandle handle(curl_easy_init());
    if (!handle) return err_text("curl_easy_init failed");
    Multi multi(curl_multi_init());
    if (!multi) return err_text("curl_multi_init failed");
    CURL* h = handle.get();
    auto transport = std::make_unique<CurlTransport>(std::move(handle), std::move(multi), timeouts);

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, transport->errbuf());
    set(CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: requests run on many threads
    // No proxy of any kind: the empty text also keeps libcurl from the proxy variables.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    // Redirects are followed by the client's shared part, not by libcurl.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // The platform speaks HTTP; no other scheme is reachable, not even through a redirect.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc != CURLE_OK) return err_text(curl_easy_strerror(rc));
    return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace ambrel::http::transport
