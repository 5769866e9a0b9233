// The runner tests' stand-in worker on Windows, where they cannot count on Node.js: it
// goes into the code root as node.exe (where the client looks for its runtime first),
// beside an empty worker.mjs, and is started as the real worker is:
//   node.exe worker.mjs worker --task PATH
// It does what fake-worker.mjs does on Linux, steered by the task document's own "fake"
// object (see the keys there): note, stdout / stdoutHex, stderr / stderrRepeat /
// stderrHex, sleepMs, tree, exit and stamp (std::chrono::steady_clock in nanoseconds,
// the clock the test programs read). Any verb but "worker" exits 0.
//
// For "tree" it starts itself as a child, which starts itself again as a detached
// grandchild (no console, a process group of its own); both hold the standard output
// and error they inherited, as the Node.js ones do, and only wait. Their pids, and the
// worker's own first, go into the file one a line.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand_in_win32.h"

namespace {

using ambrel::stand_in::utf8;
using ambrel::stand_in::wide;

constexpr const wchar_t* kTreeChild = L"tree-child";
constexpr const wchar_t* kTreeLeaf = L"tree-leaf";

bool write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD n = 0;
        if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// Replaces the file, or appends to it in one write (the child and the grandchild append
// to the same file at about the same time).
void write_file(const std::wstring& path, std::string_view bytes, bool append = false) {
    const HANDLE h =
        ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    write_all(h, bytes);
    ::CloseHandle(h);
}

std::string pid_line() { return std::to_string(::GetCurrentProcessId()) + "\n"; }

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Starts this program again with `argv` after its own path: standard input the null
// device, standard output and error this process's own, handed down.
void start_self(const std::vector<std::wstring>& args, DWORD flags) {
    const std::wstring self = ambrel::stand_in::own_path();
    std::vector<std::wstring> argv{self};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = ambrel::stand_in::command_line(argv);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nul =
        ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.hStdOutput, si.hStdError}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
}

[[noreturn]] void wait_forever() {
    for (;;) ::Sleep(INFINITE);
}

// A JavaScript-like truth test of the key, as the Node.js worker reads it.
bool has(const nlohmann::json& fake, const char* key) {
    const auto it = fake.find(key);
    if (it == fake.end() || it->is_null()) return false;
    if (it->is_string()) return !it->get<std::string>().empty();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_boolean()) return it->get<bool>();
    return true;
}

nlohmann::json note_of(int argc, wchar_t** argv) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
    wchar_t cwd[32768];
    const DWORD cwd_len = ::GetCurrentDirectoryW(32768, cwd);
    nlohmann::json env = nlohmann::json::object();
    for (const wchar_t* name : {L"AMBREL_DATA_ROOT", L"AMBREL_CODE_ROOT"})
        if (const auto value = ambrel::stand_in::env(name)) env[utf8(name)] = utf8(*value);
    return {{"argv", args}, {"cwd", utf8(std::wstring_view(cwd, cwd_len))}, {"env", env}};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The tree's own members: the file to note the pid in is their one argument.
    if (argc == 3 && std::wstring_view(argv[1]) == kTreeChild) {
        start_self({kTreeLeaf, argv[2]}, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
        write_file(argv[2], pid_line(), true);
        wait_forever();
    }
    if (argc == 3 && std::wstring_view(argv[1]) == kTreeLeaf) {
        write_file(argv[2], pid_line(), true);
        wait_forever();
    }

    // node.exe SCRIPT VERB ...: the shop-window verbs have nothing to open here.
    if (argc < 3 || std::wstring_view(argv[2]) != L"worker") return 0;
    std::wstring task_path;
    for (int i = 3; i + 1 < argc; ++i)
        if (std::wstring_view(argv[i]) == L"--task") task_path = argv[i + 1];
    std::ifstream in(std::filesystem::path(task_path), std::ios::binary);
    const nlohmann::json task = nlohmann::json::parse(in);
    const nlohmann::json fake = task.is_object() && task.contains("fake") ? task["fake"] : nlohmann::json::object();
    auto text = [&](const char* key) { return fake[key].get<std::string>(); };

    if (has(fake, "note")) write_file(wide(text("note")), note_of(argc, argv).dump());
    if (has(fake, "tree")) {
        const std::wstring file = wide(text("tree"));
        write_file(file, pid_line());
        start_self({kTreeChild, file}, 0);
    }
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (has(fake, "stdoutHex")) write_all(out, from_hex(text("stdoutHex")));
    if (has(fake, "stdout")) write_all(out, text("stdout"));
    if (has(fake, "stderrHex")) write_all(err, from_hex(text("stderrHex")));
    if (has(fake, "stderr")) {
        const long repeat = has(fake, "stderrRepeat") ? fake["stderrRepeat"].get<long>() : 1;
        std::string all;
        for (long i = 0; i < repeat; ++i) all += text("stderr");
        write_all(err, all);
    }
    if (has(fake, "sleepMs")) ::Sleep(fake["sleepMs"].get<DWORD>());
    if (has(fake, "stamp")) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        write_file(wide(text("stamp")), std::to_string(std::chrono::nanoseconds(now).count()));
    }
    return has(fake, "exit") ? fake["exit"].get<int>() : 0;
}
