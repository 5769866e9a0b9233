// One contract for every credential store: the in-memory store of the tests must
// behave as the real Secret Service does, which runs here in a keyring of its own.
#include "platform/credential_store.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory_credential_store.h"

namespace ambrel {
namespace {

// Runs one set of tests against each store in the parameter list. A StoreKind pairs the suffix of
// the test name with a factory, which the fixture calls before each test, so every test gets a new
// memory store, while entries in the system store outlive the object. For that reason the keys
// derive from the test's name and TearDown removes them. The last test stands outside the contract
// and checks which store the process-wide accessor hands out.
struct StoreKind {
    const char* name;
    std::function<std::shared_ptr<CredentialStore>()> make;
};

class CredentialStoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override { store = GetParam().make(); }
    void TearDown() override {
        // Removing an absent entry counts as success, so tests need not tell which of the two they
        // set. Entries under other keys must be removed by the test that makes them.
        for (const auto& k : {key, other}) (void)store->remove(k);
    }
    std::shared_ptr<CredentialStore> store;
    // Unique per test, so a leftover of one test never answers another.
    const CredentialKey key{"com.qm.ambrel.test",
                            ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    // Built from key.account, so it must stay declared after key: members are initialized in the
    // order of declaration.
    const CredentialKey other{"com.qm.ambrel.test", key.account + "-other"};
};

// A failed read also comes back as none, which a comparison with nullopt would accept; the
// expectation in here is what fails the test then.
std::optional<std::string> read_ok(CredentialStore& s, const CredentialKey& k) {
    auto r = s.read(k);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
}

TEST_P(CredentialStoreContract, MissingEntryReadsAsNoneAndRemovesAsSuccess) {
    EXPECT_EQ(read_ok(*store, key), std::nullopt);
    const Status removed = store->remove(key);
    EXPECT_TRUE(removed.ok()) << removed.error();
}

TEST_P(CredentialStoreContract, SetReplacesAndRemoveForgetsOnlyItsOwnEntry) {
    ASSERT_TRUE(store->set(key, "kdt_first").ok());
    ASSERT_TRUE(store->set(other, "kdt_other").ok());
    EXPECT_EQ(read_ok(*store, key), "kdt_first");

    ASSERT_TRUE(store->set(key, "kdt_second").ok());
    EXPECT_EQ(read_ok(*store, key), "kdt_second");

    ASSERT_TRUE(store->remove(key).ok());
    EXPECT_EQ(read_ok(*store, key), std::nullopt);
    EXPECT_EQ(read_ok(*store, other), "kdt_other");
    EXPECT_TRUE(store->remove(key).ok());  // twice is still success
}

TEST_P(CredentialStoreContract, SecretComesBackByteForByte) {
    const std::string secret = "kdt_ 令牌\t\"quoted\" \\ end ";
    ASSERT_TRUE(store->set(key, secret).ok());
    EXPECT_EQ(read_ok(*store, key), secret);
}

TEST_P(CredentialStoreContract, ServiceAndAccountBothNameTheEntry) {
    const CredentialKey same_account_other_service{"com.qm.other", key.account};
    ASSERT_TRUE(store->set(key, "kdt_mine").ok());
    EXPECT_EQ(read_ok(*store, same_account_other_service), std::nullopt);
    // Nothing is stored under this pair, so the removal succeeds without effect; a store that
    // matched by account alone would delete the entry of key here.
    ASSERT_TRUE(store->remove(same_account_other_service).ok());
    EXPECT_EQ(read_ok(*store, key), "kdt_mine");
}

TEST_P(CredentialStoreContract, UsableFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            // Threads share the store but not an entry, so each read must give the thread's own
            // last value: thread 2 in round 3 expects kdt_2_3.
            const CredentialKey k{key.service, key.account + "-t" + std::to_string(t)};
            for (int i = 0; i < 5; ++i) {
                const std::string v = "kdt_" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(store->set(k, v).ok());
                EXPECT_EQ(read_ok(*store, k), v);
            }
            EXPECT_TRUE(store->remove(k).ok());
        });
    }
    for (auto& th : threads) th.join();
}

INSTANTIATE_TEST_SUITE_P(Stores, CredentialStoreContract,
                         ::testing::Values(StoreKind{"Memory", [] { return std::make_shared<MemoryCredentialStore>(); }},
                                           StoreKind{"SecretService", [] { return make_system_credential_store(); }}),
                         [](const auto& kind) { return std::string(kind.param.name); });

TEST(CurrentCredentialStore, InstalledStoreIsUsedUntilReplaced) {
    auto memory = std::make_shared<MemoryCredentialStore>();
    set_credential_store(memory);
    EXPECT_EQ(credential_store(), memory);
    // Null uninstalls the memory store, so the next call has to supply the system's.
    set_credential_store(nullptr);
    auto system = credential_store();
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, memory);
    EXPECT_EQ(credential_store(), system);  // created once, then kept
}

}  // namespace
}  // namespace ambrel
