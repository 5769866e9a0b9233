// A stand-in for the Windows installer in the update tests: writes the path it was
// started from (UTF-8) to the file named by AMBREL_TEST_INSTALLER_MARKER, whole or not at
// all (written beside it, then renamed), and ends.
#include <windows.h>

#include <string>

int main() {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring marker(32768, L'\0');
    marker.resize(
        ::GetEnvironmentVariableW(L"AMBREL_TEST_INSTALLER_MARKER", marker.data(), static_cast<DWORD>(marker.size())));
    if (self.empty() || marker.empty()) return 2;
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, self.data(), static_cast<int>(self.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, self.data(), static_cast<int>(self.size()), text.data(), n, nullptr, nullptr);
    const std::wstring part = marker + L".part";
    HANDLE f = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(f);
    if (!ok || !::MoveFileExW(part.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
    return 0;
}
