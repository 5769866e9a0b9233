// The test runner of programs on Windows. The client's process layer gives a child no
// input and never takes variables away, while the tests feed input and unset variables:
// here the program gets a pipe on standard input and an environment block of its own.
#include <windows.h>

#include <thread>

#include "platform/win32_text.h"
#include "platform/windows_command_line.h"
#include "process.h"

namespace ambrel::testing {

namespace {

// Windows ignores case in variable names, so an override for PATH must match an inherited "Path".
// Comparing sizes first keeps std::equal from reading past the end of b.
bool iequals(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return ::towupper(x) == ::towupper(y); });
}

// Starts from this process's own variables, drops each one that env names, then adds the new
// values. The result is a run of NUL-terminated NAME=VALUE texts.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : env) {
        const std::wstring wname = win32::widen(name);
        std::erase_if(entries, [&](const std::wstring& e) {
            // Windows keeps entries whose names begin with an equals sign, such as "=C:=C:\work".
            // Searching from index 1 finds the second sign there, giving the name "=C:" instead of
            // an empty one.
            const auto eq = e.find(L'=', 1);
            return eq != std::wstring::npos && iequals(std::wstring_view(e).substr(0, eq), wname);
        });
        // An empty value adds nothing after the erase, which is how a variable is unset.
        if (!value.empty()) entries.push_back(wname + L"=" + win32::widen(value));
    }
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out.push_back(L'\0');
    }
    // One more NUL after the last entry's own marks the end of the block.
    out.push_back(L'\0');
    return out;
}

// Takes over the handle and closes it. ReadFile fails once the last write end of the pipe is
// closed, so the loop ends only when no process holds that end any more.
std::string drain(HANDLE h) {
    std::string out;
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    ::CloseHandle(h);
    return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
    ProcessResult result;
    if (argv.empty()) return result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    if (!::CreatePipe(&in_r, &in_w, &inherit, 0) || !::CreatePipe(&out_r, &out_w, &inherit, 0) ||
        !::CreatePipe(&err_r, &err_w, &inherit, 0)) {
        result.err = win32::last_error_text();
        return result;
    }
    // The pipes were created with both ends inheritable. A child that inherited in_w would hold
    // its own input open and never see it end.
    for (HANDLE own : {in_w, out_r, err_r}) ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);

    // CreateProcessW may write into the command line, so it needs a modifiable buffer.
    std::wstring cmdline = win32::widen(windows_command_line::join(argv));
    std::wstring block = environment_block(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
    // Read before the CloseHandle calls below, which could replace the error code.
    const DWORD start_error = ::GetLastError();
    // The child has its own copies by now. Keeping out_w or err_w open here would leave drain
    // waiting forever.
    for (HANDLE theirs : {in_r, out_w, err_w}) ::CloseHandle(theirs);
    if (!started) {
        for (HANDLE own : {in_w, out_r, err_r}) ::CloseHandle(own);
        result.err = win32::error_text(start_error);
        return result;
    }
    ::CloseHandle(pi.hThread);

    // Input gets its own thread because a pipe holds a limited amount: writing it all first could
    // block while the child is itself blocked on unread output. Closing in_w tells the child that
    // the input has ended, and a child that exits early makes WriteFile fail, which stops the
    // loop.
    std::thread feeder([in_w, &input] {
        DWORD n = 0;
        std::size_t done = 0;
        while (done < input.size() &&
               ::WriteFile(in_w, input.data() + done, static_cast<DWORD>(input.size() - done), &n, nullptr))
            done += n;
        ::CloseHandle(in_w);
    });
    std::string err;
    std::thread err_reader([err_r, &err] { err = drain(err_r); });
    std::thread out_reader([out_r, &result] { result.out = drain(out_r); });
    // TerminateProcess returns before the process is gone, hence the second wait. A program ended
    // this way reports exit code 1.
    if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    // The threads refer to input, err and result, so they must finish before any of these is used
    // or goes away.
    feeder.join();
    out_reader.join();
    err_reader.join();
    result.err = std::move(err);
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace ambrel::testing
