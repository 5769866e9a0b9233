/*
 * Pins down how the directory holding the worker script is chosen. find_worker_script judges a
 * single directory, find_code_root_in tries four places below a base, and resolve_code_root puts
 * the AMBREL_CODE_ROOT override ahead of the shipped resources, the development resources and
 * finally the project directory. code_root() sits on top and prefers a value stored in CODE_ROOT.
 * The slot and the environment are shared by the whole process, so the fixture clears both around
 * its tests. The remaining tests cover the development paths, the choice of Node executable and
 * Windows path text.
 */
#include "config/code_root.h"

#include <gtest/gtest.h>

#include "not_unicode.h"
#include "platform/host_path.h"
#include "test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A path as the environment holds it: UTF-8 text (std::filesystem's string() gives the
// ANSI code page on Windows).
std::string text_of(const fs::path& p) { return host_path::display(p); }

// A hermetic start: no override from the environment and an empty code-root slot.
class CodeRoot : public ::testing::Test {
protected:
    // The slot outlives a test, so a path stored by one would otherwise answer code_root() in the
    // next.
    void SetUp() override { CODE_ROOT.reset_for_testing(); }
    void TearDown() override { CODE_ROOT.reset_for_testing(); }

    // Must stay above shell, whose initializer uses it: members are initialized in declaration
    // order.
    TempDir tmp;
    // std::nullopt makes the variable absent, which is not the same as the empty value tried
    // further down. Tests that need an override put a second ScopedEnv over this one.
    testing::ScopedEnv no_override{"AMBREL_CODE_ROOT", std::nullopt};
    // A development shell directory whose resources/ is still empty.
    fs::path shell = tmp / "project" / "shell";
};

TEST_F(CodeRoot, WorkerScriptIsAFileNamedR0OrElseWorker) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        std::vector<const char*> dirs;
        const char* script;  // nullptr: none
    } cases[] = {
        {"none", {}, {}, nullptr},
        {"second only", {"worker.mjs"}, {}, "worker.mjs"},
        {"both", {"worker.mjs", "r0.mjs"}, {}, "r0.mjs"},
        {"r0 is a directory", {"worker.mjs"}, {"r0.mjs"}, "worker.mjs"},
        {"only a directory", {}, {"r0.mjs", "worker.mjs"}, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path dir = tmp / c.name;
        fs::create_directories(dir);
        for (const char* f : c.files) write_file(dir / f, "");
        // A directory bearing a script's name shows that existence alone is not enough: with
        // r0.mjs as a directory, the search goes on to worker.mjs.
        for (const char* d : c.dirs) fs::create_directories(dir / d);
        const auto found = find_worker_script(dir);
        if (c.script == nullptr) {
            EXPECT_FALSE(found) << c.name;
        } else {
            // Compared without dereferencing, so an empty result fails the check instead of being
            // read.
            EXPECT_EQ(found, dir / c.script) << c.name;
        }
    }
}

// From the second row to the fifth, each adds a script in a place that outranks the previous
// winner. Place counts before script name: with rpa/r0.mjs and resources/worker.mjs the answer is
// resources, although r0.mjs wins within one directory.
TEST_F(CodeRoot, SearchesBaseThenResourcesThenRpaThenResourcesRpa) {
    struct Case {
        std::vector<const char*> scripts;
        const char* root;  // relative to the base; nullptr: none
    } cases[] = {
        {{}, nullptr},
        {{"resources/rpa/worker.mjs"}, "resources/rpa"},
        {{"resources/rpa/worker.mjs", "rpa/r0.mjs"}, "rpa"},
        {{"rpa/r0.mjs", "resources/worker.mjs"}, "resources"},
        {{"resources/r0.mjs", "worker.mjs"}, ""},
        {{"other/r0.mjs"}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path base = tmp / std::to_string(n++);
        fs::create_directories(base);
        for (const char* s : c.scripts) write_file(base / s, "");
        const auto found = find_code_root_in(base);
        if (c.root == nullptr) {
            EXPECT_FALSE(found) << base;
        } else {
            ASSERT_TRUE(found) << base;
            // Joining an empty path would add a trailing separator and no longer equal base, so ""
            // is mapped to base itself.
            EXPECT_EQ(*found, *c.root ? base / c.root : base);
        }
    }
}

TEST_F(CodeRoot, OverrideIsTakenExactlyWhenItNamesADirectory) {
    fs::create_directories(tmp / "override");  // holds no script: taken all the same
    write_file(tmp / "file", "");
    // A real directory, but its name is not Unicode. Wine cannot create such a name (its
    // files live under UTF-8 names); there the case still shows that the value is not
    // read as the U+FFFD that a lossy reading of it gives.
    std::error_code ec;
    // The error_code overload keeps a refused name from throwing, so the next line can accept the
    // failure under Wine only.
    fs::create_directory(tmp / testing::kNotUnicodeName, ec);
    ASSERT_TRUE(!ec || testing::running_under_wine()) << ec.message();
    fs::create_directories(tmp / u8"\uFFFD");
    const fs::path resources = tmp / "res";
    // Gives every rejected override a definite answer, resources, that no accepted override could
    // produce.
    write_file(resources / "r0.mjs", "");
    // preferred_separator is a wide character on Windows, hence the cast. The value is joined as
    // raw bytes because it is not valid text.
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));

    struct Case {
        std::string value;
        fs::path root;
    } cases[] = {
        {text_of(tmp / "override/"), tmp / "override/"},  // as given, trailing separator and all
        {text_of(tmp / "file"), resources},
        {text_of(tmp / "missing"), resources},
        {text_of(tmp.path()) + separator + testing::kNotUnicodeValue, resources},
        {"", resources},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env("AMBREL_CODE_ROOT", c.value);
        // native() compares the exact spelling; path equality would overlook repeated separators
        // and, on Windows, the difference between the two slashes.
        EXPECT_EQ(resolve_code_root(resources, shell).native(), c.root.native()) << c.value;
    }
}

// The steps build on each other: each script written below belongs to a place that outranks the
// answer before it, so their order matters.
TEST_F(CodeRoot, FallsBackToDevelopmentResourcesThenProjectDirectory) {
    const fs::path resources = tmp / "res";  // shipped folder without any script
    fs::create_directories(resources);
    EXPECT_EQ(resolve_code_root(resources, shell), tmp / "project");
    EXPECT_EQ(resolve_code_root(std::nullopt, shell), tmp / "project");
    // The root has no parent to serve as project directory, so the answer is the current
    // directory.
    EXPECT_EQ(resolve_code_root(std::nullopt, "/"), ".");

    write_file(shell / "resources" / "rpa" / "worker.mjs", "");
    EXPECT_EQ(resolve_code_root(resources, shell), tmp / "project" / "shell" / "resources" / "rpa");

    write_file(resources / "r0.mjs", "");  // the shipped folder comes first
    EXPECT_EQ(resolve_code_root(resources, shell), resources);
}

TEST_F(CodeRoot, ReadsTheSlotOrResolvesWithoutStoring) {
    fs::create_directories(tmp / "override");
    {
        testing::ScopedEnv env("AMBREL_CODE_ROOT", text_of(tmp / "override"));
        EXPECT_EQ(code_root(), tmp / "override");
        // Resolving must leave the slot empty, so that the store below is still accepted.
        EXPECT_FALSE(CODE_ROOT.has_value());
    }
    ASSERT_TRUE(CODE_ROOT.store(tmp / "stored"));
    // The override is set again so that the two sources disagree; the stored path has to win.
    testing::ScopedEnv env("AMBREL_CODE_ROOT", text_of(tmp / "override"));
    EXPECT_EQ(code_root(), tmp / "stored");
}

TEST(DevProjectRoot, IsTheParentOfTheShellDirectoryOrDot) {
    struct Case {
        fs::path shell;
        fs::path project;
        fs::path resources;  // the last two parts joined with the host's separator
    } cases[] = {
        {"/repo/app-shell", "/repo", fs::path("/repo") / "app-shell" / "resources"},
        {"/repo/app-shell/", "/repo", fs::path("/repo") / "app-shell" / "resources"},
        {"/app-shell", "/", fs::path("/") / "app-shell" / "resources"},
        {"/", ".", fs::path(".") / "resources"},
        {"", ".", fs::path(".") / "resources"},
        {"app-shell", ".", fs::path(".") / "app-shell" / "resources"},
#ifdef _WIN32
        {"C:\\repo\\app-shell", "C:\\repo", "C:\\repo\\app-shell\\resources"},
        {"Z:/repo/app-shell/", "Z:/repo", "Z:/repo\\app-shell\\resources"},
        {"C:\\app-shell", "C:\\", "C:\\app-shell\\resources"},
        {"C:\\", ".", ".\\resources"},
#endif
    };
    for (const auto& c : cases) {
        // Native text is compared because the separators matter: "Z:/repo/app-shell/" keeps its
        // own slash in the project root, while the parts joined on get the host's, giving
        // "Z:/repo\app-shell\resources".
        EXPECT_EQ(dev_project_root(c.shell).native(), c.project.native()) << c.shell;
        EXPECT_EQ(dev_resources_dir(c.shell).native(), c.resources.native()) << c.shell;
    }
}

TEST(DevProjectRoot, BuildSettingNamesAFolderBesideTheProjectRoot) {
    EXPECT_EQ(dev_project_root(), dev_shell_dir().parent_path());
    EXPECT_TRUE(dev_shell_dir().is_absolute());
}

// Both places under the code root come before either under the development root: code/node beats
// dev/n4d3x1/node. With no file in any of the four, the bare executable name is returned.
TEST_F(CodeRoot, NodeRuntimeIsLookedForUnderN4d3x1ThenTheRootThenByName) {
    const fs::path code = tmp / "code";
    const fs::path dev = tmp / "dev";
    const std::string node = worker_names::kNodeExe;
    EXPECT_EQ(node_candidates(code), (std::array{code / "n4d3x1" / node, code / node}));

    struct Case {
        std::vector<fs::path> files;
        fs::path chosen;
    } cases[] = {
        {{}, node},
        {{code / node, code / "n4d3x1" / node, dev / node}, code / "n4d3x1" / node},
        {{code / node, dev / "n4d3x1" / node}, code / node},
        {{dev / node, dev / "n4d3x1" / node}, dev / "n4d3x1" / node},
        {{dev / node}, dev / node},
    };
    for (const auto& c : cases) {
        fs::remove_all(code);
        fs::remove_all(dev);
        fs::create_directories(code / "n4d3x1" / node / "x");  // a directory never counts
        for (const auto& f : c.files) {
            // Clears the decoy directory when the case wants a file at that very path.
            fs::remove_all(f);
            write_file(f, "");
        }
        EXPECT_EQ(resolve_node_exe(code, dev), c.chosen) << c.chosen;
    }
}

// A colon as second character marks a drive, and a backslash is put after it unless a separator
// follows: "C:tasks/a.json" becomes "C:\tasks\a.json". In "ab:c" the colon comes third, so nothing
// is added.
TEST(ToWindowsPath, TurnsSlashesAndCompletesALeadingDrive) {
    struct Case {
        fs::path path;
        const char* text;
    } cases[] = {
        {"", ""},
        {"C", "C"},
        {"C:", "C:\\"},
        {"C:/Users/a/task.json", "C:\\Users\\a\\task.json"},
        {"C:\\Users", "C:\\Users"},
        {"C:tasks/a.json", "C:\\tasks\\a.json"},
        {"/tmp/tasks/a.json", "\\tmp\\tasks\\a.json"},
        {"1:x", "1:\\x"},  // the first character need not be a letter
        {"ab:c", "ab:c"},
        {u8"小店/a", "小店\\a"},
        {testing::kNotUnicodeName / "a", "\xef\xbf\xbd\\a"},  // not Unicode: U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(to_windows_path(c.path), c.text) << c.path;
}

}  // namespace
}  // namespace ambrel
