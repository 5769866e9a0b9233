#pragma once
// The WinHTTP pieces that both of the client's WinHTTP users share: the platform calls'
// transport (http_client_winhttp.cpp) and the updater's package download
// (src/update/download_winhttp.cpp). Windows builds only.
#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <utility>

namespace ambrel::http::winhttp {

/// Owns a session, connection or request handle.
class Internet {
public:
    explicit Internet(HINTERNET h = nullptr) : h_(h) {}
    ~Internet() {
        if (h_) ::WinHttpCloseHandle(h_);
    }
    Internet(Internet&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Internet& operator=(Internet&& other) noexcept {
        if (this != &other) {
            if (h_) ::WinHttpCloseHandle(h_);
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

/// The system's description of a WinHTTP (or socket, or system) error code.
std::string describe(DWORD code);

/// An http or https URL taken apart for WinHttpConnect and WinHttpOpenRequest.
struct CrackedUrl {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query, as sent
};

/// None for a text that is no http or https URL with a host, the reason in GetLastError.
std::optional<CrackedUrl> crack(const std::wstring& url);

/// One of the reply's headers as WinHttpQueryHeaders gives it (WINHTTP_QUERY_*).
std::optional<std::wstring> query_header(HINTERNET request, DWORD which);

/// A Location resolved against the URL of the request that got it.
std::optional<std::string> resolve(const std::string& base, const std::string& location);

}  // namespace ambrel::http::winhttp
