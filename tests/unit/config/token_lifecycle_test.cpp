// The device token against the real Secret Service (a keyring of this run's own): it
// reaches the store through migration and binding, leaves it on clearing, and its text
// is never found in any file under the application data directory.
#include <gtest/gtest.h>

#include "config/client_config.h"
#include "config/paths.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

// Opens the system store anew for each question, so the answer does not pass through the store
// object the configuration code uses. An absent entry and a failed read both give nullopt; only
// the failure is also reported.
std::optional<std::string> system_entry() {
    auto r = make_system_credential_store()->read(device_token_key());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
}

// Returns paths and not a flag, so a failed comparison with the empty list names the files that
// hold the text.
std::vector<fs::path> files_containing(const fs::path& root, const std::string& needle) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos) found.push_back(e.path());
    }
    return found;
}

class TokenLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        set_credential_store(nullptr);  // the host's own store
        // The keyring outlives a single test, so an entry left behind would pass for a migrated
        // token. Removing an entry that does not exist must count as success for this to hold on a
        // new keyring.
        ASSERT_TRUE(make_system_credential_store()->remove(device_token_key()).ok());
    }
    void TearDown() override { (void)make_system_credential_store()->remove(device_token_key()); }
    TempDir dir;
};

TEST_F(TokenLifecycle, MigrationBindingAndClearingKeepTheTokenOutOfEveryFile) {
    const std::string legacy = "kdt_legacy_5f1e";
    const std::string bound = "kdt_bound_9c2a";
    // The blanks and newline around the token must not reach the store: the entry is expected to
    // equal the bare text.
    write_file(dir / "data" / "device-token", "  " + legacy + "\n");
    write_file(dir / "data" / "device.json", R"({"deviceId":"dev_old","deviceName":"旧"})");

    auto c = load_client_config(dir.path());
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->device, (DeviceIdentity{"dev_old", "旧", legacy}));
    EXPECT_EQ(system_entry(), legacy);
    EXPECT_EQ(files_containing(dir.path(), legacy), std::vector<fs::path>{});

    // The second token has a different text, so finding it in the store shows that the migrated
    // one was replaced.
    ASSERT_TRUE(save_device_identity(dir.path(), "dev_new", "新", bound).ok());
    EXPECT_EQ(system_entry(), bound);
    EXPECT_EQ(load_client_config(dir.path())->device, (DeviceIdentity{"dev_new", "新", bound}));
    EXPECT_EQ(files_containing(dir.path(), bound), std::vector<fs::path>{});

    ASSERT_TRUE(clear_device_identity(dir.path()).ok());
    EXPECT_EQ(system_entry(), std::nullopt);
    EXPECT_EQ(load_client_config(dir.path())->device, DeviceIdentity{});
    // Both tokens begin with this prefix, so one search covers the two.
    EXPECT_EQ(files_containing(dir.path(), "kdt_"), std::vector<fs::path>{});
}

TEST_F(TokenLifecycle, TokenInTheFileOfAnOlderClientMovesIntoTheStore) {
    write_file(dir / "data" / "client-config.json",
               R"({"version":1,"device":{"deviceId":"dev_1","deviceName":"n","deviceToken":"kdt_in_file"}})");
    auto c = load_client_config(dir.path());
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->device.deviceToken, "kdt_in_file");
    EXPECT_EQ(system_entry(), "kdt_in_file");
    EXPECT_EQ(files_containing(dir.path(), "kdt_in_file"), std::vector<fs::path>{});
    // The file no longer holds the token, so this second load has to take it from the store.
    EXPECT_EQ(load_client_config(dir.path())->device.deviceToken, "kdt_in_file");
}

}  // namespace
}  // namespace ambrel::testing
