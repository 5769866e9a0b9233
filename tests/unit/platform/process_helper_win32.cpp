// A program for the Windows process tests, whose behaviour the first argument picks:
//   echo-args A...     each argument on a line of its own, then the working directory and
//                      the variable AMBREL_TEST_VAR
//   exit N             exits with N (a 32-bit code)
//   stdin              the number of bytes on standard input until its end
//   flood N            N bytes on standard output and N on standard error
//   sleep              sleeps a minute
//   tree FILE          starts `sleep` below itself, writes its pid to FILE, then sleeps
//   orphan FILE        the same, but exits at once, leaving the sleeper an orphan
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void out(const std::wstring& w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    s += '\n';
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}

int start_sleeper(const wchar_t* self, const wchar_t* pid_file) {
    std::wstring cmd = std::wstring(L"\"") + self + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return 2;
    if (FILE* f = ::_wfopen(pid_file, L"w")) {
        std::fprintf(f, "%lu", pi.dwProcessId);
        std::fclose(f);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"echo-args") {
        for (int i = 2; i < argc; ++i) out(argv[i]);
        wchar_t cwd[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, cwd);
        out(std::wstring(L"cwd=") + cwd);
        wchar_t value[256] = L"";
        ::GetEnvironmentVariableW(L"AMBREL_TEST_VAR", value, 256);
        out(std::wstring(L"env=") + value);
        return 0;
    }
    if (mode == L"exit" && argc > 2) return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
    if (mode == L"stdin") {
        char buf[4096];
        DWORD n = 0;
        unsigned long long total = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
        out(std::to_wstring(total));
        return 0;
    }
    if (mode == L"flood" && argc > 2) {
        const std::string chunk(65536, 'x');
        for (const DWORD h : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            unsigned long left = std::wcstoul(argv[2], nullptr, 10);
            while (left > 0) {
                DWORD written = 0;
                const DWORD n = left < chunk.size() ? left : static_cast<DWORD>(chunk.size());
                if (!::WriteFile(::GetStdHandle(h), chunk.data(), n, &written, nullptr)) return 3;
                left -= written;
            }
        }
        return 0;
    }
    if (mode == L"sleep") {
        ::Sleep(60000);
        return 0;
    }
    if ((mode == L"tree" || mode == L"orphan") && argc > 2) {
        if (const int rc = start_sleeper(argv[0], argv[2]); rc != 0) return rc;
        if (mode == L"tree") ::Sleep(60000);
        return 0;
    }
    return 100;
}
