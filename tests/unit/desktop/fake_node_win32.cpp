// A stand-in for node.exe in a code root, for the Windows tests (which cannot count on
// Node.js being there): it does what record-script.mjs does when Node.js runs it, and
// what fake-node.sh does when it is started with anything else. It appends what it was
// given as one JSON line to %FAKE_SHOP_RECORD%: the script's file name and the arguments
// after it, or "node" and all its arguments; then the working directory and
// %AMBREL_CODE_ROOT% (null when unset). It then waits %FAKE_SHOP_SLEEP_MS%, writes the
// bytes of %FAKE_SHOP_STDERR_HEX% to standard error and exits with %FAKE_SHOP_EXIT%.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "stand_in_win32.h"

namespace {

using ambrel::stand_in::env;
using ambrel::stand_in::utf8;

bool ends_with(std::wstring_view s, std::wstring_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    nlohmann::json args = nlohmann::json::array();
    std::string script = "node";
    int first = 1;
    if (argc > 1 && ends_with(argv[1], L".mjs")) {
        script = utf8(std::filesystem::path(argv[1]).filename().native());
        first = 2;
    }
    for (int i = first; i < argc; ++i) args.push_back(utf8(argv[i]));
    wchar_t cwd[32768];
    const DWORD cwd_len = ::GetCurrentDirectoryW(32768, cwd);
    const auto code_root = env(L"AMBREL_CODE_ROOT");
    const nlohmann::json record = {{"script", script},
                                   {"argv", args},
                                   {"cwd", utf8(std::wstring_view(cwd, cwd_len))},
                                   {"codeRoot", code_root ? nlohmann::json(utf8(*code_root)) : nlohmann::json()}};
    if (const auto path = env(L"FAKE_SHOP_RECORD")) {
        std::ofstream out(std::filesystem::path(*path), std::ios::binary | std::ios::app);
        out << record.dump() << "\n";
    }
    if (const auto ms = env(L"FAKE_SHOP_SLEEP_MS")) ::Sleep(static_cast<DWORD>(std::stoul(*ms)));
    if (const auto hex = env(L"FAKE_SHOP_STDERR_HEX")) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex->size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(std::wstring(hex->substr(i, 2)), nullptr, 16)));
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                    nullptr);
    }
    const auto code = env(L"FAKE_SHOP_EXIT");
    return code ? std::stoi(*code) : 0;
}
