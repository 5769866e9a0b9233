// The package download and the URL parser over libcurl (Linux).
#include "update/download.h"

#include <curl/curl.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "update/updater.h"

namespace ambrel::update {

namespace {

// Lets unique_ptr release the handle on every return path, including the early error ones.
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Shared between download_package and the write callback. The flag records that the cap ended the
// transfer, which libcurl's own code would show only as a write error.
struct Sink {
    std::string body;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

// libcurl treats a return value other than the number of bytes offered as a failure. A chunk that
// would cross the cap is dropped whole: with a cap of 10 and 8 bytes held, 2 more are taken but 3
// end the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, n);
    return n;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle) return err_text("out of memory");
    const std::string owned(text);
    // With no flags set, libcurl refuses a text without a scheme and a scheme it does not support.
    if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
        return err_text(curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    if (CURLUcode rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
        return err_text(curl_url_strerror(rc));
    }
    Url url;
    // Keeps the text as given, not a normalized form. The scheme is copied before libcurl's own
    // string is freed.
    url.text_ = owned;
    url.scheme_ = scheme;
    curl_free(scheme);
    return url;
}

Result<std::string> download_package(std::string_view url, bool allow_http, std::size_t max_bytes,
                                     std::chrono::seconds stall_limit) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return err_text("the download could not be set up");
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Sink sink;
    sink.max_bytes = max_bytes;
    const std::string target(url);
    const char* protocols = allow_http ? "http,https" : "https";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
    // Keeps libcurl from using signals for time-outs, which matters in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    // An empty proxy string also overrides proxy settings from the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects are held to the same protocols as the first request, so an HTTPS download cannot
    // be sent on to plain HTTP unless allow_http is set.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A package may take long to arrive; a transfer that stalls is given up.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 byte per second, this ends a transfer that stays below that
    // speed for the given time, while a slow but moving one may run on. Zero would switch the
    // check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_limit.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&sink));

    const CURLcode rc = curl_easy_perform(c);
    // Must precede the rc test, because stopping in on_body also makes the transfer fail and would
    // hide the real reason.
    if (sink.too_large) return err("the package is larger than {} bytes", max_bytes);
    if (rc != CURLE_OK) {
        // libcurl does not fill the buffer for every error, so the general text for the code
        // stands in when it is empty.
        const std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
        return err("the package could not be downloaded: {}", detail);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error such as 404 still counts as a completed transfer for libcurl, so the status
    // needs its own test to keep an error page from being returned as the package.
    if (status < 200 || status > 299) return err("the package download answered HTTP {}", status);
    return std::move(sink.body);
}

}  // namespace ambrel::update
