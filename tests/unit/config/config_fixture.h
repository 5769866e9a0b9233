#pragma once
// A fresh application data directory per test and an in-memory credential store
// installed as the process's store, so that no test touches a real keyring.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/client_config.h"
#include "config/paths.h"
#include "platform/memory_credential_store.h"
#include "test_support.h"

namespace ambrel::testing {

class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        APP_DATA_DIR.reset_for_testing();
        set_credential_store(store);
    }
    void TearDown() override {
        APP_DATA_DIR.reset_for_testing();
        set_credential_store(nullptr);
    }

    const fs::path& root() const { return dir.path(); }
    fs::path data(const fs::path& name = {}) const { return dir / "data" / name; }
    fs::path config_file() const { return data("client-config.json"); }
    void write_config(const std::string& text) const { write_file(config_file(), text); }
    std::optional<std::string> stored_token() const { return store->peek(device_token_key()); }
    void store_token(const std::string& t) const { ASSERT_TRUE(store->set(device_token_key(), t).ok()); }
    void use_as_app_data_dir() const { ASSERT_TRUE(APP_DATA_DIR.store(root())); }

    TempDir dir;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
};

/// The file form of a configuration, for comparing files with what they should hold.
inline std::string file_form(const ClientConfig& c) {
    auto text = client_config_file_text(c);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
}

}  // namespace ambrel::testing
