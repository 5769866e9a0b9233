// ambrel-sign-update: makes and signs desktop update packages.
//
//   ambrel-sign-update keygen PUBLIC_FILE SECRET_FILE   a new key pair (minisign public key)
//   ambrel-sign-update pubkey PUBLIC_FILE               the build setting AMBREL_UPDATE_PUBKEY
//   ambrel-sign-update pack EXECUTABLE PACKAGE          a .tar.gz holding EXECUTABLE as "ambrel"
//   ambrel-sign-update sign SECRET_FILE FILE            prints the release's `signature` value
//                                                       (base64 of the signature file)
//
// The repository's key pair under tools/dev-update-key/ is a DEVELOPMENT key for tests and
// the development platform only. A release is signed with a key kept outside the
// repository, and built with its public key as AMBREL_UPDATE_PUBKEY.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/fs.h"
#include "update/archive.h"
#include "update/minisign.h"

namespace {

namespace fs = std::filesystem;
using namespace ambrel;

int usage() {
    std::cerr << "usage: ambrel-sign-update keygen PUBLIC_FILE SECRET_FILE\n"
                 "       ambrel-sign-update pubkey PUBLIC_FILE\n"
                 "       ambrel-sign-update pack EXECUTABLE PACKAGE\n"
                 "       ambrel-sign-update sign SECRET_FILE FILE\n";
    return 2;
}

int fail(const std::string& why) {
    std::cerr << "ambrel-sign-update: " << why << "\n";
    return 1;
}

Result<std::string> read(const fs::path& p) {
    auto r = fsx::read_file(p);
    if (!r) return err("{}: {}", p.string(), r.error());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "keygen" && argc == 4) {
        const auto [pk, sk] = update::generate_key_pair();
        if (auto s = fsx::write_file_atomic(argv[2], update::public_key_file(pk)); !s) return fail(s.error());
        if (auto s = fsx::write_file_atomic(argv[3], update::secret_key_file(sk)); !s) return fail(s.error());
        fs::permissions(argv[3], fs::perms::owner_read | fs::perms::owner_write);
        return 0;
    }
    if (verb == "pubkey" && argc == 3) {
        auto text = read(argv[2]);
        if (!text) return fail(text.error());
        if (auto key = update::parse_public_key_file(*text); !key) return fail(key.error());
        std::cout << update::base64_encode(*text) << "\n";
        return 0;
    }
    if (verb == "pack" && argc == 4) {
        auto program = read(argv[2]);
        if (!program) return fail(program.error());
        auto package = update::make_single_file_archive("ambrel", *program);
        if (!package) return fail(package.error());
        if (auto s = fsx::write_file_atomic(argv[3], *package); !s) return fail(s.error());
        return 0;
    }
    if (verb == "sign" && argc == 4) {
        auto key_text = read(argv[2]);
        if (!key_text) return fail(key_text.error());
        auto key = update::parse_secret_key_file(*key_text);
        if (!key) return fail(key.error());
        auto data = read(argv[3]);
        if (!data) return fail(data.error());
        const std::string comment = "file:" + fs::path(argv[3]).filename().string();
        std::cout << update::base64_encode(update::sign(*key, *data, comment)) << "\n";
        return 0;
    }
    return usage();
}
