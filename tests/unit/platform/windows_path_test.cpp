/*
 * Feeds tables of path literals to three text-level path functions and compares each answer with
 * the one written in the row. The tables ask whether a path stands on its own, whether it climbs
 * through a parent component, and what a base and a path give together. Rows share no state, and a
 * failing row prints its input before the loop goes on.
 */
#include "platform/windows_path.h"

#include <gtest/gtest.h>

namespace ambrel::windows_path {
namespace {

// Forward slashes count like backslashes, also in UNC and device prefixes. A server with a share
// is absolute even with nothing after it, while a bare drive still depends on that drive's current
// directory.
TEST(WindowsPath, AbsoluteNeedsADriveWithRootOrAnImplicitRootPrefix) {
    struct Case {
        const char* text;
        bool absolute;
    } cases[] = {
        {"C:\\Users\\a", true},
        {"c:/Users/a", true},
        {"C:\\", true},
        {"C:", false},                   // drive-relative
        {"C:tasks\\a.json", false},      // drive-relative
        {"1:\\x", false},                // a drive is a letter
        {"\\Users\\a", false},           // root of the current drive
        {"/Users/a", false},
        {"\\\\server\\share\\a", true},  // UNC
        {"//server/share", true},
        {"\\\\server", false},           // no share, so no UNC prefix
        {"\\\\?\\C:\\a", true},          // verbatim
        {"\\\\?\\UNC\\server\\share", true},
        {"\\\\?\\Volume{1}\\a", true},
        {"\\\\.\\COM1", true},           // device
        {"//./pipe/x", true},
        {"data/browser-profiles", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_absolute(c.text), c.absolute) << c.text;
}

// Splitting at separators alone would take "C:.." for one harmless name, so the drive has to come
// off first. What remains must be exactly two dots: "..." and "C:x.." are ordinary names.
TEST(WindowsPath, ParentComponentIsTestedAfterThePrefix) {
    struct Case {
        const char* text;
        bool climbs;
    } cases[] = {
        {"C:..\\x", true},  // the drive, then ".."
        {"C:..", true},
        {"C:/..", true},
        {"C:\\a\\..", true},
        {"\\\\server\\share\\..\\x", true},
        {"\\\\?\\C:\\..\\x", true},
        {"a/../b", true},
        {"..", true},
        {"C:..x", false},
        {"C:x..", false},
        {"\\\\server\\share\\a..", false},
        {"...", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_parent_component(c.text), c.climbs) << c.text;
}

// Results are compared as exact text, so separators and blanks inside the path must come through
// unchanged.
TEST(WindowsPath, JoinReplacesKeepsThePrefixOrAppends) {
    const char* base = "C:\\Users\\a\\AppData\\Roaming\\com.qm.ambrel";
    struct Case {
        const char* base;
        const char* path;
        const char* joined;
    } cases[] = {
        {base, "data/browser-profiles", "C:\\Users\\a\\AppData\\Roaming\\com.qm.ambrel\\data/browser-profiles"},
        {base, " artifacts ", "C:\\Users\\a\\AppData\\Roaming\\com.qm.ambrel\\ artifacts "},
        {base, "\\profiles", "C:\\profiles"},  // leading separator: root of the base's drive
        {base, "/profiles", "C:/profiles"},
        {base, "D:profiles", "D:profiles"},  // any drive prefix replaces the base, same drive too
        {base, "C:profiles", "C:profiles"},
        {base, "D:\\profiles", "D:\\profiles"},
        {base, "\\\\nas\\share\\p", "\\\\nas\\share\\p"},
        {"\\\\nas\\share\\app", "\\p", "\\\\nas\\share\\p"},
        {"C:", "x", "C:x"},  // no separator after a bare drive
        {"C:\\data\\", "x", "C:\\data\\x"},
        {"C:/data/", "x", "C:/data/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(join(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

}  // namespace
}  // namespace ambrel::windows_path
