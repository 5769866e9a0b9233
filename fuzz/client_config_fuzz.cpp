// Fuzzes the records of client-config.json: any text gives a configuration or a
// positioned error, never a crash; a configuration read from a text that is not
// well formed is a finding; and what is read, written in the file form, reads back
// the same (without the token, which no file holds) and writes the same text again.
#include <cstdint>
#include <string_view>

#include "config/client_config.h"
#include "core/json/node.h"
#include "fuzz_checks.h"

using ambrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto syntax = ambrel::json::parse(text);
    const std::string* syntax_error = syntax ? nullptr : &syntax.error();

    // The records within it, read by the same rules.
    if (auto s = ambrel::deserialize_settings(text); !s) ambrel::fuzz::check_record_error(s.error(), syntax_error);
    else check(syntax.ok(), "Settings read from a text that is not well formed");
    if (auto d = ambrel::deserialize_device_identity(text); !d)
        ambrel::fuzz::check_record_error(d.error(), syntax_error);
    else check(syntax.ok(), "DeviceIdentity read from a text that is not well formed");

    const auto config = ambrel::deserialize_client_config(text);
    if (!config) {
        ambrel::fuzz::check_record_error(config.error(), syntax_error);
        return 0;
    }
    check(syntax.ok(), "ClientConfig read from a text that is not well formed");

    // What was read came from valid UTF-8, so it can always be written.
    const auto file = ambrel::client_config_file_text(*config);
    check(file.ok(), "a configuration read cannot be written");
    const auto back = ambrel::deserialize_client_config(*file);
    check(back.ok(), "the file form does not read back");
    ambrel::ClientConfig expected = *config;
    expected.device.deviceToken.clear();
    check(*back == expected, "the file form reads back a different configuration");
    check(ambrel::client_config_file_text(*back).value() == *file, "the file form is not written the same again");
    return 0;
}
