#pragma once
// Checks shared by the fuzz targets. A failed check aborts, which the fuzzer reports
// with the input that caused it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace ambrel::fuzz {

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

/// Line and column of an error text "... at line L column C"; (0, 0) without them.
inline std::pair<unsigned long, unsigned long> position(const std::string& error) {
    const auto at = error.rfind(" at line ");
    if (at == std::string::npos) return {0, 0};
    unsigned long line = 0, column = 0;
    if (std::sscanf(error.c_str() + at, " at line %lu column %lu", &line, &column) != 2) return {0, 0};
    return {line, column};
}

/// A record read from a text: its error names a place, and a problem of the record
/// itself is never reported past the text's first syntax problem.
inline void check_record_error(const std::string& error, const std::string* syntax_error) {
    check(position(error).first != 0, "a record error read from a text names its line and column");
    if (syntax_error && error != *syntax_error)
        check(position(error) <= position(*syntax_error), "a record problem after the syntax problem was reported");
}

}  // namespace ambrel::fuzz
