// The update commands' bodies against an update endpoint on loopback: the client's own
// request, the updater's check, and a real download, verification and install.
#include "update/desktop_update.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "test_support.h"
#include "update/archive.h"
#include "update/minisign.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/host_path.h"
#endif

namespace ambrel {
namespace {

using testing::FakePlatform;
using testing::Reply;
namespace fs = std::filesystem;

// The fake server matches a scripted reply by path alone and records the query separately, so one
// reply answers every channel and version in the query.
constexpr const char* kPath = "/api/v1/rpa/desktop/updates";

// Each test gets its own server, key pair and install folder holding the old program. A test calls
// serve_package first, then release, then the command, because release copies the signature that
// serve_package left in the fixture.
class DesktopUpdate : public ::testing::Test {
public:
    DesktopUpdate() {
        write_file(install_dir / "ambrel", old_program);
        // The old program is made executable, so the file being replaced looks like a real
        // installed one.
        fs::permissions(install_dir / "ambrel", fs::perms::owner_all);
    }

    static void write_file(const fs::path& p, const std::string& s) { testing::write_file(p, s); }

    // The builder reads the keys and flags through `this` when a command calls it, not when
    // access() returns. The result must therefore not outlive the fixture.
    UpdaterAccess access() {
        return UpdaterAccess{[this]() -> Result<update::UpdaterBuilder> {
                                 update::UpdaterSettings s;
                                 s.pubkey = with_pubkey ? update::base64_encode(update::public_key_file(keys.first)) : "";
                                 // The loopback server speaks plain HTTP, so the updater refuses
                                 // it unless this flag is set.
                                 s.dangerous_insecure_transport_protocol = allow_http;
                                 // The commands must put their own address in place of this one:
                                 // the check test counts both requests on the fake server, and the
                                 // HTTPS refusal names desktop_update_url.
                                 s.endpoints = {"https://manifest.example/never-asked"};
                                 // The target name is fixed on every host and has to match the
                                 // platform key that release writes. The path is the file an
                                 // install replaces.
                                 return update::UpdaterBuilder(s, std::string(running_version()),
                                                               {"linux-x86_64", install_dir / "ambrel"});
                             },
                             [this] { ++restarts; }};
    }

    /// A release reply offering `version` with a package signed by `signer`.
    std::string release(const std::string& version, const std::string& notes_json = R"("fixes")") {
        // notes_json is pasted in as raw JSON, so a string needs its own quotes and an object can
        // be passed as it is. The signature is read now; a later change to package_signature does
        // not reach a reply already built.
        return R"({"version":")" + version + R"(","notes":)" + notes_json +
               R"(,"pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" + platform.base_url() +
               R"(/pkg/ambrel.tar.gz","signature":")" + package_signature + R"("}}})";
    }

    // The archive holds a single entry, named like the installed executable.
    void serve_package(const std::string& program) {
        serve_package_bytes(update::make_single_file_archive("ambrel", program).value());
    }

    // Package and signature stay in the fixture so that a test can spoil either one after the good
    // package is being served.
    void serve_package_bytes(std::string bytes) {
        package = std::move(bytes);
        // Signs the stored member, since the parameter has been moved from by now.
        package_signature = update::base64_encode(update::sign(keys.second, package, "file:ambrel.tar.gz"));
        Reply r = Reply::json(200, package).typed("application/octet-stream");
        platform.on("GET", "/pkg/ambrel.tar.gz", r);
    }

    // Lists the install folder itself without descending. Directory order is unspecified, which
    // does not matter to callers that expect exactly one name.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(install_dir.path())) names.push_back(e.path().filename().string());
        return names;
    }

    FakePlatform platform;
    // Has to be declared after platform: members are initialised in declaration order, and this
    // one reads the server's address.
    testing::ScopedEnv base{"KELDO_API_BASE", platform.base_url()};
    testing::TempDir install_dir;
    const std::string old_program = "#!/bin/sh\necho old\n";
    // The public half goes to the updater through access(), the secret half signs the package.
    std::pair<update::PublicKey, update::SecretKey> keys = update::generate_key_pair();
    std::string package;
    std::string package_signature;
    bool allow_http = true;
    bool with_pubkey = true;
    // Counts calls of the restart hook: one after a completed install, none after a failure.
    int restarts = 0;
};

TEST_F(DesktopUpdate, UrlHasNoSlashBeforeTheQuery) {
    // Overrides the fixture's base for this test. Both trailing slashes must go, or the path would
    // start with more than one.
    testing::ScopedEnv slashes("KELDO_API_BASE", "https://updates.example//");
    EXPECT_EQ(desktop_update_url("0.0.2"),
              "https://updates.example/api/v1/rpa/desktop/updates?channel=stable&current_version=0.0.2");
}

TEST_F(DesktopUpdate, MandatoryHeaderRules) {
    // Letter case is ignored for the word, and the digit must stand alone.
    for (const char* yes : {"true", "TRUE", "tRuE", "1"}) EXPECT_TRUE(mandatory_header_value(yes)) << yes;
    // Nothing is trimmed or read as a number, so "01" and " true" fail. The last two hold UTF-8
    // bytes outside ASCII, which must count as plain mismatches.
    for (const char* no : {"", "yes", "0", "01", " true", "true ", "tr ue", "truee", "tru\xc3\xa9", "t\xc3\xbc"})
        EXPECT_FALSE(mandatory_header_value(no)) << no;
}

TEST_F(DesktopUpdate, OfferedUpdateCarriesNotesAndTheMandatoryFlag) {
    serve_package("new");
    // HTTP header names ignore case, so the odd spelling must still be found.
    platform.on("GET", kPath, Reply::json(200, release("0.1.0")).header("x-rpa-MANDATORY", "TRUE"));
    auto info = check_desktop_update(access());
    ASSERT_TRUE(info.ok()) << info.error();
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(desktop_update_info_to_json(*info).dump(),
              R"({"available":true,"currentVersion":"0.0.2","version":"0.1.0","notes":"fixes","mandatory":true,)"
              R"("updateUrl":")" + platform.base_url() + kPath + R"(?channel=stable&current_version=0.0.2"})");
    // The client asked once itself and once through the updater; neither with a token.
    const auto asked = platform.requests("GET", kPath);
    // Stops here on a wrong count, because the next lines index the first request.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].query, "channel=stable&current_version=0.0.2");
    EXPECT_FALSE(asked[0].header("Authorization").has_value());
    EXPECT_TRUE(platform.requests("GET", "/pkg/ambrel.tar.gz").empty());  // a check downloads nothing
}

TEST_F(DesktopUpdate, NotesOfOtherTypesAreEmptyAndNothingOnOfferIsAllNull) {
    serve_package("new");
    // An object of notes by language is valid JSON but not a string; the check must still succeed.
    platform.on("GET", kPath, Reply::json(200, release("0.1.0", R"({"zh":"修复"})")));
    auto info = check_desktop_update(access());
    ASSERT_TRUE(info.ok()) << info.error();
    // An offer without usable notes has an empty string here, whereas no offer at all gives null,
    // as the loop below checks.
    EXPECT_EQ(info->notes, std::optional<std::string>(""));

    // The running version, an older one, and a pre-release of the running one, which semantic
    // versioning ranks below 0.0.2.
    for (const char* version : {"0.0.2", "0.0.1", "0.0.2-rc.1"}) {
        // Replaces the previous reply for the path. It carries notes and a mandatory header on
        // purpose, so the null and false below show that both are dropped without an offer.
        platform.on("GET", kPath, Reply::json(200, release(version)).header("X-Rpa-Mandatory", "1"));
        auto none = check_desktop_update(access());
        ASSERT_TRUE(none.ok()) << none.error();
        EXPECT_EQ(desktop_update_info_to_json(*none)["available"], false) << version;
        EXPECT_TRUE(desktop_update_info_to_json(*none)["notes"].is_null());
        EXPECT_EQ(desktop_update_info_to_json(*none)["mandatory"], false);
    }
}

TEST_F(DesktopUpdate, NoContentIsNeverMandatoryEvenWhenTheUpdaterOffersOne) {
    serve_package("new");
    // The client's own request gets the 204 and the updater's gets the release. Availability thus
    // comes from the second reply, while notes and the mandatory flag come from the first: "fixes"
    // does not show up.
    platform.on_sequence("GET", kPath,
                         {Reply::json(204, "").header("X-Rpa-Mandatory", "true"), Reply::json(200, release("0.1.0"))});
    auto info = check_desktop_update(access());
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_TRUE(info->available);
    EXPECT_EQ(info->notes, std::optional<std::string>(""));
    EXPECT_FALSE(info->mandatory);
}

TEST_F(DesktopUpdate, EmptyBodiesMakeAFailedUpdaterCheckMeanNothingOnOffer) {
    // Blank text and a JSON null count as no release, unlike the broken JSON in the next test,
    // which is an error.
    for (const char* body : {"", "  \n\t", "null"}) {
        platform.on("GET", kPath, Reply::json(200, body));
        auto info = check_desktop_update(access());
        ASSERT_TRUE(info.ok()) << body << ": " << info.error();
        EXPECT_FALSE(info->available);
    }
}

TEST_F(DesktopUpdate, FailuresOfTheOwnRequest) {
    // The body is valid JSON, so the error shows that the status alone decides.
    platform.on("GET", kPath, Reply::json(404, "{}"));
    EXPECT_EQ(check_desktop_update(access()).error(), "升级接口 HTTP 404");
    platform.on("GET", kPath, Reply::json(500, "{}"));
    EXPECT_EQ(check_desktop_update(access()).error(), "升级接口 HTTP 500");
    platform.on("GET", kPath, Reply::json(200, "{oops"));
    // rfind with position 0 is a starts-with test; the parser's own detail follows the prefix and
    // is not pinned.
    EXPECT_EQ(check_desktop_update(access()).error().rfind("升级响应非 JSON: ", 0), 0u);

    // Nothing listens on this port, so the request fails before there is any status.
    testing::ScopedEnv refused("KELDO_API_BASE", "http://127.0.0.1:" + std::to_string(testing::unused_port()));
    EXPECT_EQ(check_desktop_update(access()).error().rfind("请求升级接口失败: ", 0), 0u);
}

TEST_F(DesktopUpdate, ABaseThatIsNoUrlFailsTheCheckAtItsRequestAndTheInstallAtTheParser) {
    // The prefix tells which step met the bad base: the check starts with its own request, the
    // install with parsing the address.
    testing::ScopedEnv bad("KELDO_API_BASE", "not a url");
    EXPECT_EQ(check_desktop_update(access()).error().rfind("请求升级接口失败: ", 0), 0u);
    EXPECT_EQ(install_desktop_update(access()).error().rfind("升级地址无效: ", 0), 0u);
}

TEST_F(DesktopUpdate, UpdaterFailuresArePrefixedInTheCheckOnly) {
    // A release without a package for this installation: the updater's check fails.
    platform.on("GET", kPath, Reply::json(200, R"({"version":"0.2.0","platforms":{}})"));
    const std::string updater_text = "the release 0.2.0 offers no package for linux-x86_64";
    EXPECT_EQ(check_desktop_update(access()).error(), "检查更新失败: " + updater_text);
    EXPECT_EQ(install_desktop_update(access()).error(), updater_text);
    EXPECT_EQ(restarts, 0);
}

TEST_F(DesktopUpdate, PlainHttpIsRefusedUnlessAdmitted) {
    allow_http = false;
    platform.on("GET", kPath, Reply::json(200, "{}"));
    // Built at run time because the server's port is part of the address. Neither command adds a
    // prefix to this refusal.
    const std::string text = "the update endpoint " + desktop_update_url("0.0.2") + " must use HTTPS";
    EXPECT_EQ(check_desktop_update(access()).error(), text);
    EXPECT_EQ(install_desktop_update(access()).error(), text);
}

TEST_F(DesktopUpdate, InstallWithNothingOnOffer) {
    // The check reports nothing on offer as a success; the install has to turn it into an error.
    platform.on("GET", kPath, Reply::json(204, ""));
    EXPECT_EQ(install_desktop_update(access()).error(), "当前已是最新版本");
    EXPECT_EQ(restarts, 0);
}

#ifndef _WIN32
TEST_F(DesktopUpdate, InstallReplacesTheExecutableAndRestarts) {
    serve_package("#!/bin/sh\necho new\n");
    platform.on("GET", kPath, Reply::json(200, release("0.1.0")));
    auto installed = install_desktop_update(access());
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(testing::read_file(install_dir / "ambrel"), "#!/bin/sh\necho new\n");
    // Masks out the owner's execute bit: a new program without it could not be restarted.
    EXPECT_NE(fs::status(install_dir / "ambrel").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(restarts, 1);
    // Any temporary or backup file left beside the executable would add a second name.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"ambrel"});
}
#else
// On Windows the package is the installer: it is written to the temporary folder and
// started, and the client ends at once with exit code 0 so that the installer can replace
// its files. The client here is this program again, running the child case below (whose
// install must not return); the package is a stand-in installer that writes down where
// it was started from.
constexpr const char* kInstallerMarker = "AMBREL_TEST_INSTALLER_MARKER";

// The prefix keeps this case out of ordinary runs; the parent test starts it by name. It has its
// own fixture, and so its own server and keys, in the child process.
TEST_F(DesktopUpdate, DISABLED_InstallChild) {
    serve_package_bytes(testing::read_file(host_path::from_utf8(AMBREL_FAKE_INSTALLER)));
    platform.on("GET", kPath, Reply::json(200, release("0.1.0")));
    auto installed = install_desktop_update(access());
    // Reached only if the install returns. The recorded failure makes the child's test run fail,
    // which shows up in its exit code.
    ADD_FAILURE() << "the install returned: " << (installed.ok() ? std::string("success") : installed.error());
}

TEST_F(DesktopUpdate, InstallStartsTheInstallerAndEndsTheClient) {
    testing::TempDir temp;
    const std::string dir = host_path::display(temp.path());
    // Set before the child starts, which inherits them. Both names point at one folder so that the
    // installer lands where this test can find it.
    const testing::ScopedEnv tmp("TMP", dir), temp_env("TEMP", dir),
        marker(kInstallerMarker, host_path::display(temp.path() / "started-from"));
    // Started by hand rather than through the process layer, whose job object would end
    // the detached installer together with the child.
    std::wstring self(32768, L'\0');
    // The call returns the length without the terminator, so the resize trims the buffer to the
    // path.
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    // The path is quoted because it may contain spaces. The string is mutable because
    // CreateProcessW may write to its command line.
    std::wstring command_line =
        L"\"" + self + L"\" --gtest_filter=DesktopUpdate.DISABLED_InstallChild --gtest_also_run_disabled_tests";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ::CloseHandle(pi.hThread);
    const DWORD waited = ::WaitForSingleObject(pi.hProcess, 120'000);
    // Starts as a failure, so a failed query is not read as exit code 0.
    DWORD exit_code = 1;
    ::GetExitCodeProcess(pi.hProcess, &exit_code);
    // A child that hangs is ended and its handle closed before the assertion below, which leaves
    // the function when it fails.
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(exit_code, 0u) << "the client did not step aside with exit code 0";

    // The installer runs detached; it says where it was started from once it is there.
    // The file is polled until it can be read: seeing its name is not yet being able to
    // open it under wine.
    std::string started_from;
    ASSERT_TRUE(testing::wait_for(
        [&] {
            try {
                started_from = testing::read_file(temp.path() / "started-from");
            } catch (const std::runtime_error&) {
                return false;
            }
            // An empty file has been created but not written yet, so polling goes on.
            return !started_from.empty();
        },
        std::chrono::seconds(60)));
    // The file name carries the offered version, 0.1.0.
    const fs::path installer = temp.path() / "ambrel-setup-0.1.0.exe";
    // Compares the files rather than the spelling, since one Windows path can be written in
    // several ways.
    EXPECT_TRUE(fs::equivalent(host_path::from_utf8(started_from), installer));
    EXPECT_EQ(testing::read_file(installer), testing::read_file(host_path::from_utf8(AMBREL_FAKE_INSTALLER)));
}
#endif

TEST_F(DesktopUpdate, NothingUnverifiedIsInstalledAndNothingIsLeftBehind) {
    struct Case {
        const char* what;
        // Runs between serve_package and release, so a changed signature still gets into the
        // release.
        std::function<void(DesktopUpdate&)> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"one byte of the package changed",
         [](DesktopUpdate& t) {
             // Changes a copy: the release keeps the signature of the original bytes, and flipping
             // one bit leaves the length as it was.
             std::string tampered = t.package;
             tampered[tampered.size() / 2] ^= 1;
             t.platform.on("GET", "/pkg/ambrel.tar.gz", Reply::json(200, tampered));
         },
         "the update's signature does not verify"},
        {"signed by another key",
         [](DesktopUpdate& t) {
             // The package stays intact and the signature is well formed, so only the key is
             // wrong.
             t.package_signature =
                 update::base64_encode(update::sign(update::generate_key_pair().second, t.package, "x"));
         },
         "the update was signed with another key"},
        {"a malformed signature", [](DesktopUpdate& t) { t.package_signature = "bm90IGEgc2lnbmF0dXJl"; },
         "the update signature is malformed"},
        {"no public key in the build", [](DesktopUpdate& t) { t.with_pubkey = false; },
         "no update public key is configured"},
    };
    for (const Case& c : cases) {
        // The cases share one fixture. Restoring the flag here, and package and signature on the
        // next line, keeps them independent of their order.
        with_pubkey = true;
        serve_package("#!/bin/sh\necho new\n");
        c.spoil(*this);
        platform.on("GET", kPath, Reply::json(200, release("0.1.0")));
        auto installed = install_desktop_update(access());
        ASSERT_FALSE(installed.ok()) << c.what;
        EXPECT_EQ(installed.error().rfind(std::string("下载或安装更新失败: ") + c.error, 0), 0u)
            << c.what << ": " << installed.error();
        EXPECT_EQ(testing::read_file(install_dir / "ambrel"), old_program) << c.what;
        EXPECT_EQ(leftovers(), std::vector<std::string>{"ambrel"}) << c.what;
        // The counter is not reset between cases, so it also covers the earlier ones.
        EXPECT_EQ(restarts, 0);
    }
}

}  // namespace
}  // namespace ambrel
