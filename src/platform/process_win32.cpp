// Child processes on Windows. Each program is created suspended, without a console
// window, put into a job object of its own and only then let run, so that everything it
// starts belongs to the job too. Ending the tree runs `taskkill /PID n /T /F`, as the
// worker's stop has always been done, and then ends the job, which also reaches what
// taskkill's walk of parent ids misses (a grandchild whose parent already died). The job
// only gathers the tree for such an end: closing it ends nothing, so what a finished
// worker left running, and a worker whose client exits, live on as they do on Linux.
//
// Handles are made inheritable only for the moment of one CreateProcessW, under a lock,
// so that a child started on another thread meanwhile never inherits this child's pipes
// (it would hold them open, and their readers would never see the end).
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/win32_text.h"
#include "platform/windows_command_line.h"

namespace ambrel::process {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Error last_error() { return err_text(win32::last_error_text()); }
Error error_of(DWORD e) { return err_text(win32::error_text(e)); }

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

std::mutex& inherit_mutex() {
    static std::mutex m;
    return m;
}

// A handle the child may inherit, made from `h` (which stays as it is).
Result<Handle> inheritable_copy(HANDLE h) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return last_error();
    return Handle(copy);
}

struct Pipe {
    Handle read, write;
};

Result<Pipe> make_pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0)) return last_error();
    return Pipe{Handle(r), Handle(w)};
}

bool iequals(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return ::towupper(x) == ::towupper(y);
           });
}

// The client's environment block with `additions` set on top (names compared as
// Windows does, in any case).
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : additions) {
        const std::wstring wname = win32::widen(name);
        std::erase_if(entries, [&](const std::wstring& e) {
            // "=C:=C:\dir" entries keep the drives' directories: their name starts after the '='.
            const auto eq = e.find(L'=', 1);
            return eq != std::wstring::npos && iequals(std::wstring_view(e).substr(0, eq), wname);
        });
        entries.push_back(wname + L"=" + win32::widen(value));
    }
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out.push_back(L'\0');
    }
    if (out.empty()) out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

std::wstring command_line_of(const Options& o) {
    if (!o.windows_command_line.empty()) return win32::widen(o.windows_command_line);
    std::vector<std::string> argv{win32::narrow(o.program.native())};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    return win32::widen(windows_command_line::join(argv));
}

struct Started {
    Handle process;
    Handle thread;
    DWORD pid = 0;
    Handle out, err;  // read ends
};

// Creates the program suspended, with its standard streams as given (nullptr: none).
Result<Started> create(const Options& o, DWORD flags, HANDLE in, HANDLE out, HANDLE err, bool inherit) {
    std::wstring cmdline = command_line_of(o);
    std::wstring env = environment_block(o.env);
    const std::wstring cwd = o.cwd.empty() ? std::wstring() : o.cwd.native();

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::lock_guard lock(inherit_mutex());
    Handle in_copy, out_copy, err_copy;
    if (inherit) {
        AMBREL_TRY_ASSIGN(in_copy, inheritable_copy(in));
        AMBREL_TRY_ASSIGN(out_copy, inheritable_copy(out));
        AMBREL_TRY_ASSIGN(err_copy, inheritable_copy(err));
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_copy.get();
        si.hStdOutput = out_copy.get();
        si.hStdError = err_copy.get();
    }
    if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                          flags | CREATE_UNICODE_ENVIRONMENT, env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si,
                          &pi))
        return last_error();
    Started s;
    s.process.reset(pi.hProcess);
    s.thread.reset(pi.hThread);
    s.pid = pi.dwProcessId;
    return s;
}

Result<Handle> open_nul(DWORD access) {
    Handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h) return last_error();
    return h;
}

// The job of one tree: every process of it.
Result<Handle> make_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return last_error();
    return job;
}

DWORD active_processes(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
    return info.ActiveProcesses;
}

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// ---- ReadPipe ----

Result<std::size_t> ReadPipe::read_some(std::span<char> buffer) {
    if (native_ == kNone) return error_of(ERROR_INVALID_HANDLE);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(handle_of(native_), buffer.data(), want, &n, nullptr)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE) return std::size_t{0};  // every writer has closed it
        return error_of(e);
    }
    return static_cast<std::size_t>(n);
}

Result<std::optional<std::size_t>> ReadPipe::read_some_for(std::span<char> buffer, std::chrono::milliseconds timeout) {
    if (native_ == kNone) return error_of(ERROR_INVALID_HANDLE);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle_of(native_), nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_BROKEN_PIPE) return std::optional<std::size_t>(0);
            return error_of(e);
        }
        if (available > 0) break;
        if (std::chrono::steady_clock::now() >= until) return std::optional<std::size_t>{};
        std::this_thread::sleep_for(5ms);
    }
    AMBREL_TRY_ASSIGN(const std::size_t n, read_some(buffer));
    return std::optional<std::size_t>(n);
}

void ReadPipe::close() {
    if (native_ != kNone) ::CloseHandle(handle_of(std::exchange(native_, kNone)));
}

// ---- Process ----
// handle_a_ is the program's process handle, handle_b_ its job.

Result<Process> Process::start(const Options& options) {
    AMBREL_TRY_ASSIGN(Pipe out, make_pipe());
    AMBREL_TRY_ASSIGN(Pipe err, make_pipe());
    Handle nul_in;
    HANDLE in = nullptr;
    if (options.input == Input::Empty) {
        AMBREL_TRY_ASSIGN(nul_in, open_nul(GENERIC_READ));
        in = nul_in.get();
    } else {
        in = ::GetStdHandle(STD_INPUT_HANDLE);
        if (in == nullptr || in == INVALID_HANDLE_VALUE) {
            AMBREL_TRY_ASSIGN(nul_in, open_nul(GENERIC_READ));
            in = nul_in.get();
        }
    }
    AMBREL_TRY_ASSIGN(Handle job, make_job());
    AMBREL_TRY_ASSIGN(Started s, create(options, CREATE_NO_WINDOW | CREATE_SUSPENDED, in, out.write.get(),
                                        err.write.get(), true));
    if (!::AssignProcessToJobObject(job.get(), s.process.get()) || ::ResumeThread(s.thread.get()) == static_cast<DWORD>(-1)) {
        const Error e = last_error();
        ::TerminateProcess(s.process.get(), 1);
        ::WaitForSingleObject(s.process.get(), INFINITE);
        return e;
    }
    // Only the child holds the write ends now: the readers see the end when it (and all
    // it passed them on to) closes them.
    out.write.reset();
    err.write.reset();
    Process p;
    p.pid_ = s.pid;
    p.handle_a_ = reinterpret_cast<std::intptr_t>(s.process.release());
    p.handle_b_ = reinterpret_cast<std::intptr_t>(job.release());
    p.stdout_.emplace(reinterpret_cast<std::intptr_t>(out.read.release()));
    p.stderr_.emplace(reinterpret_cast<std::intptr_t>(err.read.release()));
    return p;
}

void Process::release() noexcept {
    if (handle_a_ != -1 && !exit_code_) (void)kill_tree();
    if (handle_a_ != -1) ::CloseHandle(handle_of(handle_a_));
    if (handle_b_ != -1) ::CloseHandle(handle_of(handle_b_));
    handle_a_ = handle_b_ = -1;
    stdout_.reset();
    stderr_.reset();
}

std::optional<ReadPipe> Process::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<ReadPipe> Process::take_stderr() { return std::exchange(stderr_, std::nullopt); }

Result<std::optional<std::int32_t>> Process::wait_for(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    if (handle_a_ == -1) return error_of(ERROR_INVALID_HANDLE);
    const auto ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1));
    const DWORD w = ::WaitForSingleObject(handle_of(handle_a_), ms);
    if (w == WAIT_TIMEOUT) return std::optional<std::int32_t>{};
    if (w != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle_of(handle_a_), &code)) return last_error();
    exit_code_ = static_cast<std::int32_t>(code);
    return exit_code_;
}

Result<std::optional<std::int32_t>> Process::try_wait() { return wait_for(0ms); }

Result<std::int32_t> Process::wait() {
    if (exit_code_) return *exit_code_;
    if (handle_a_ == -1) return error_of(ERROR_INVALID_HANDLE);
    if (::WaitForSingleObject(handle_of(handle_a_), INFINITE) != WAIT_OBJECT_0) return last_error();
    AMBREL_TRY_ASSIGN(auto code, try_wait());
    return *code;
}

Result<std::int32_t> Process::kill_tree() {
    if (handle_a_ == -1) return error_of(ERROR_INVALID_HANDLE);
    if (!exit_code_) {
        // taskkill's outcome is not judged: the job below decides. Its streams are the
        // client's own, and it is waited for a while only.
        Options taskkill;
        taskkill.windows_command_line = windows_command_line::taskkill_command_line(static_cast<std::uint32_t>(pid_));
        if (auto s = create(taskkill, 0, nullptr, nullptr, nullptr, false); s.ok()) {
            ::ResumeThread(s->thread.get());
            ::WaitForSingleObject(s->process.get(), 10000);
        }
    }
    // The job holds the program and everything started below it, also what taskkill
    // did not find; it is ended until none of it is left.
    const HANDLE job = handle_of(handle_b_);
    for (int round = 0; job && round < 200; ++round) {
        ::TerminateJobObject(job, 1);
        if (active_processes(job) == 0) break;
        std::this_thread::sleep_for(10ms);
    }
    return wait();
}

// ---- free functions ----

Status start_detached(const Options& options) {
    // No window and no console; its standard streams are the null device, so that it
    // holds none of the client's (wine would hand it the client's own otherwise). Not in
    // a job: it lives on when the client is gone.
    AMBREL_TRY_ASSIGN(Handle nul_in, open_nul(GENERIC_READ));
    AMBREL_TRY_ASSIGN(Handle nul_out, open_nul(GENERIC_WRITE));
    AMBREL_TRY_ASSIGN(Started s, create(options, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nul_in.get(),
                                        nul_out.get(), nul_out.get(), true));
    (void)s;
    return {};
}

Status open_with_desktop(const fs::path& file) {
    Options o;
    o.program = L"explorer";
    o.args = {win32::narrow(file.native())};
    return start_detached(o);
}

Result<Options> npm_worker_options(std::string_view task_path) {
    AMBREL_TRY_ASSIGN(std::string line, windows_command_line::npm_worker_command_line(task_path));
    Options o;
    o.program = L"cmd";
    o.windows_command_line = std::move(line);
    return o;
}

}  // namespace ambrel::process
