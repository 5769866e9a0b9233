#pragma once
// What the Windows tests' stand-in programs (a node.exe, a worker, a viewer) share: text
// between UTF-16 and UTF-8, the environment and a command line built from arguments.
// Header only: the stand-ins link nothing of the client.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::stand_in {

inline std::string utf8(std::wstring_view w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::wstring wide(std::string_view s) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

inline std::optional<std::wstring> env(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

/// One argument as the C runtime's command-line parser reads it back: quoted, with the
/// backslashes before a quote (and before the closing quote) doubled.
inline std::wstring quoted_argument(std::wstring_view arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

inline std::wstring command_line(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (const auto& a : argv) {
        if (!line.empty()) line.push_back(L' ');
        line += quoted_argument(a);
    }
    return line;
}

/// This program's own path.
inline std::wstring own_path() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

}  // namespace ambrel::stand_in
