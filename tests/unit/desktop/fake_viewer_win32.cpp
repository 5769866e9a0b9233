// A stand-in for the desktop's file viewer (explorer) for the Windows tests: appends
// each argument it was given, as a line, to %FAKE_VIEWER_RECORD%.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
    wchar_t record[32768];
    if (::GetEnvironmentVariableW(L"FAKE_VIEWER_RECORD", record, 32768) == 0) return 1;
    std::ofstream out(std::filesystem::path(record), std::ios::binary | std::ios::app);
    for (int i = 1; i < argc; ++i) {
        const std::u8string arg = std::filesystem::path(argv[i]).u8string();
        out << std::string(arg.begin(), arg.end()) << "\n";
    }
    return 0;
}
