/*
 * Checks the start-up step that makes the data and artifacts folders and then fills two
 * process-wide slots, the application data folder and the code root. The slots keep their first
 * value and outlive a test, so the fixture empties them around each one. The closing tests cover
 * how the application data folder is found, with separate expectations for Windows and for other
 * platforms.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "config/code_root.h"
#include "config/paths.h"
#include "test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Every test starts as the process does: both slots empty, no code-root override.
class SetupDirectories : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Without this a later test would read the temporary folder stored by an earlier one, since a
    // second store changes nothing.
    static void reset() {
        APP_DATA_DIR.reset_for_testing();
        CODE_ROOT.reset_for_testing();
    }

    // Must stay the first member: the paths below are built from it, and members are initialised
    // in order of declaration.
    TempDir tmp;
    // Keeps a value set on the developer's machine from deciding the code root. A test that wants
    // an override sets its own inside the body.
    ScopedEnv no_override{"AMBREL_CODE_ROOT", std::nullopt};
    fs::path app = tmp / "app";
    fs::path resources = tmp / "resources";
    fs::path shell = tmp / "project" / "shell";
};

TEST_F(SetupDirectories, CreatesTopFoldersAndFillsBothSlots) {
    write_file(resources / "rpa" / "worker.mjs", "");
    ASSERT_TRUE(setup_directories(app, resources, shell).ok());
    EXPECT_TRUE(fs::is_directory(app / "data"));
    EXPECT_TRUE(fs::is_directory(app / "artifacts"));
    EXPECT_EQ(app_data_dir().value(), app);
    EXPECT_EQ(code_root(), resources / "rpa");
}

// With no resources the code root is the shell's parent, here tmp/project. The second call offers
// a new folder and an existing override, reports success and still changes neither slot.
TEST_F(SetupDirectories, FirstStoredValuesStay) {
    ASSERT_TRUE(setup_directories(app, std::nullopt, shell).ok());
    fs::create_directories(tmp / "override");
    ScopedEnv env("AMBREL_CODE_ROOT", (tmp / "override").string());
    ASSERT_TRUE(setup_directories(tmp / "other", std::nullopt, shell).ok());
    EXPECT_EQ(app_data_dir().value(), app);
    EXPECT_EQ(*CODE_ROOT.get(), tmp / "project");
}

TEST_F(SetupDirectories, OverrideBeatsTheShippedScripts) {
    write_file(resources / "r0.mjs", "");
    fs::create_directories(tmp / "override");
    ScopedEnv env("AMBREL_CODE_ROOT", (tmp / "override").string());
    ASSERT_TRUE(setup_directories(app, resources, shell).ok());
    EXPECT_EQ(*CODE_ROOT.get(), tmp / "override");
}

// In the artifacts round the data folder can be made, yet nothing may be stored: one folder out of
// two is not enough.
TEST_F(SetupDirectories, AFileInTheWayOfATopFolderFailsAndLeavesTheSlotsEmpty) {
    for (const char* blocked : {"data", "artifacts"}) {
        TempDir dir;
        write_file(dir / blocked, "");
        const Status s = setup_directories(dir.path(), resources, shell);
        ASSERT_FALSE(s.ok()) << blocked;
        EXPECT_FALSE(s.error().empty()) << blocked;
        EXPECT_FALSE(app_data_dir().ok()) << blocked;
        EXPECT_FALSE(CODE_ROOT.has_value()) << blocked;
    }
}

#ifdef _WIN32
// The roaming application data folder, whatever the environment says.
TEST(ResolveAppDataDir, IsTheRoamingApplicationDataFolderJoinedWithTheIdentifier) {
    // An absolute value, the kind that wins on other platforms, so reading it here would break the
    // Roaming check.
    ScopedEnv xdg("XDG_DATA_HOME", "C:\\elsewhere");
    const auto r = resolve_app_data_dir();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->filename(), "com.qm.ambrel");
    EXPECT_EQ(r->parent_path().filename(), "Roaming");
    EXPECT_TRUE(r->is_absolute());
}
#else
// An empty or relative XDG_DATA_HOME counts as unset and HOME takes over; a relative HOME is
// refused too, which leaves the last row with an error.
TEST(ResolveAppDataDir, PrefersAnAbsoluteXdgDataHomeThenHome) {
    struct Case {
        std::optional<std::string> xdg, home;
        const char* dir;  // nullptr: fails
    } cases[] = {
        {"/x/share", "/home/u", "/x/share/com.qm.ambrel"},
        {std::nullopt, "/home/u", "/home/u/.local/share/com.qm.ambrel"},
        {"", "/home/u", "/home/u/.local/share/com.qm.ambrel"},
        {"relative/share", "/home/u", "/home/u/.local/share/com.qm.ambrel"},
        {std::nullopt, std::nullopt, nullptr},
        {"relative", "relative-home", nullptr},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        const auto r = resolve_app_data_dir();
        if (c.dir == nullptr) {
            ASSERT_FALSE(r.ok()) << c.xdg.value_or("-") << " " << c.home.value_or("-");
            EXPECT_FALSE(r.error().empty());
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            // Compares the raw text, because path equality goes by components and would let a
            // doubled slash pass.
            EXPECT_EQ(r->native(), c.dir);
        }
    }
}

#endif

}  // namespace
}  // namespace ambrel
