/*
 * Keeps what a test does to its surroundings temporary and covers the differences between Windows
 * and POSIX. The unnamed namespace defines get_env, set_env, process_id and this_program once per
 * platform, and the code after it uses them without caring which one it got. TempDir and ScopedEnv
 * make their change in the constructor and undo it in the destructor. The environment belongs to
 * the whole process, so ScopedEnv objects for the same name must end in the reverse order of their
 * creation.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "core/text.h"
#include "platform/env.h"
#include "platform/win32_text.h"
#else
#include <unistd.h>
#endif

namespace ambrel::testing {

namespace {

#ifdef _WIN32
// The system's own block, which the client reads (platform/env.h) and children inherit;
// the C runtime's _putenv would drop a variable set to the empty text.
std::optional<std::string> get_env(const std::string& name) { return env::get(name.c_str()); }
// The inverse of env::get: UTF-8 with a lone surrogate in its three-byte form turned back
// into that surrogate, so that a test can set, and restore, a value that is not Unicode.
std::wstring env_value_text(std::string_view s) {
    std::wstring out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
        // In valid UTF-8 the lead byte ED is followed by 80 to 9F, so A0 to BF there can only be
        // an encoded surrogate. This has to be tested before the ordinary decoding.
        if (b(0) == 0xED && i + 2 < s.size() && b(1) >= 0xA0 && b(1) <= 0xBF && b(2) >= 0x80 && b(2) <= 0xBF) {
            // ED A0 80 gives 0xD000 | 0x800 | 0, which is the surrogate D800.
            out += static_cast<wchar_t>(0xD000 | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
            i += 3;
        } else if (const auto c = text::decode_utf8(s, i)) {
            // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600 after the
            // subtraction, giving D83D and DE00.
            if (*c >= 0x10000) {
                out += static_cast<wchar_t>(0xD800 + ((*c - 0x10000) >> 10));
                out += static_cast<wchar_t>(0xDC00 + ((*c - 0x10000) & 0x3FF));
            } else {
                out += static_cast<wchar_t>(*c);
            }
        } else {
            // A byte that cannot be decoded becomes one replacement character, and the scan moves
            // on by a single byte so that it can pick up again at the next valid sequence.
            out += L'\uFFFD';
            ++i;
        }
    }
    return out;
}
// A null value removes the variable, while an empty text sets it to empty; the optional keeps the
// two apart.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    ::SetEnvironmentVariableW(win32::widen(name).c_str(), value ? env_value_text(*value).c_str() : nullptr);
}
long process_id() { return static_cast<long>(::GetCurrentProcessId()); }
fs::path this_program() {
    std::wstring name(32768, L'\0');
    name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return name;
}
#else
std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
long process_id() { return static_cast<long>(::getpid()); }
// The link names the running binary whatever the working directory or argv[0] is.
fs::path this_program() { return fs::read_symlink("/proc/self/exe"); }
#endif

}  // namespace

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p =
            fs::temp_directory_path() / ("ambrel-test-" + std::to_string(process_id()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // Returns false without an error when the name already exists, so a directory left by
        // someone else is not adopted; the loop tries another random number, up to 100 times.
        if (fs::create_directory(p, ec)) {
            // Resolves symbolic links in the temp path, so path_ is the real location.
            path_ = fs::canonical(p);
            return;
        }
    }
    throw std::runtime_error("cannot create a temp dir");
}

TempDir::~TempDir() {
    // Every filesystem step here reports through ec, since an exception leaving a destructor would
    // end the test program.
    std::error_code ec;
    // Make every directory writable again first, for tests that took rights away.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The walk reaches a directory before it descends into it, so the rights added here
        // already apply when increment opens it.
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Must come before set_env, or the value restored later would be the new one.
    previous_ = get_env(name_);
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open makes the insertion above fail too, so this one check covers both.
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    // For an empty file this sets the failbit on s, as nothing was inserted, but str() still
    // returns the empty text.
    s << in.rdbuf();
    return s.str();
}

::testing::AssertionResult is_system_error(const std::string& actual, std::string_view prefix,
                                           std::string_view posix_text) {
    std::vector<std::string> accepted{std::string(posix_text)};
#ifdef _WIN32
    // Stays empty for a posix_text not listed below, and then little but that text itself is
    // accepted.
    std::vector<unsigned long> codes;
    if (posix_text == "No such file or directory") codes = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND};
    if (posix_text == "Is a directory") codes = {ERROR_ACCESS_DENIED};
    if (posix_text == "Not a directory") codes = {ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY, ERROR_ALREADY_EXISTS};
    if (posix_text == "File name too long") codes = {ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_NAME};
    for (const unsigned long c : codes) accepted.push_back(win32::error_text(c));
    // The C runtime's and std::filesystem's own words for the same classes.
    if (posix_text == "Not a directory") accepted.push_back("File exists");
    if (posix_text == "Is a directory") accepted.push_back("Permission denied");
#endif
    // The whole message must match, prefix and text together; finding the text somewhere inside it
    // is not enough.
    for (const auto& text : accepted)
        if (actual == std::string(prefix) + text) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << prefix << "\" and one of:";
    for (const auto& text : accepted) failure << " \"" << text << "\"";
    return failure;
}

bool running_under_wine() {
#ifdef _WIN32
    // The lookup runs once, on the first call. ntdll is loaded in every Windows process, and
    // GetModuleHandleW takes no reference that would need releasing.
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
#else
    return false;
#endif
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // Asks once more after the deadline, so a condition that came true since the last poll
        // still counts. A zero timeout therefore calls a failing pred twice.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Result<process::Process> start_disabled_case(std::string_view test,
                                             std::vector<std::pair<std::string, std::string>> env,
                                             std::vector<std::string> args) {
    process::Options o;
    o.program = this_program();
    // GoogleTest skips DISABLED_ cases even when the filter names them, so the first flag is
    // needed as well.
    o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + std::string(test)};
    o.args.insert(o.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    o.env = std::move(env);
    return process::Process::start(o);
}

}  // namespace ambrel::testing
