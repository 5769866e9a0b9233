// Fuzzes the command-argument reader over every command of the client's table: the
// first byte picks the command, the rest is the call's arguments text. Reading never
// crashes; it fails only with the shell's argument text naming the command and one
// of its arguments, and on success every declared argument is there with its kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "fuzz_checks.h"

using ambrel::fuzz::check;

namespace {

void check_args(const ambrel::Command& cmd, const ambrel::Payload& payload) {
    const auto args = ambrel::read_args(cmd, payload);
    if (!args) {
        const std::string& e = args.error();
        bool names_an_argument = false;
        for (const ambrel::ArgSpec& a : cmd.args)
            names_an_argument |= e.rfind(ambrel::invalid_args(a.name, cmd.name, ""), 0) == 0;
        check(names_an_argument, "an argument error that is not the shell's text for one of the command's arguments");
        return;
    }
    // The accessors throw for an argument that is missing or of another kind.
    for (const ambrel::ArgSpec& a : cmd.args) {
        switch (a.kind) {
            case ambrel::ArgKind::Text: (void)args->text(a.name); break;
            case ambrel::ArgKind::OptionalText: (void)args->optional_text(a.name); break;
            case ambrel::ArgKind::OptionalValue: (void)args->optional_value(a.name); break;
            case ambrel::ArgKind::U32: (void)args->u32(a.name); break;
            case ambrel::ArgKind::U64: (void)args->u64(a.name); break;
            case ambrel::ArgKind::TextList: (void)args->text_list(a.name); break;
            case ambrel::ArgKind::Record: break;  // its type is the command's own
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ambrel::CommandTable table = ambrel::client_commands();
    const ambrel::Command& cmd = table[data[0] % table.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto payload = ambrel::Payload::parse(text);
    if (!payload) {
        // Not JSON at all: read it as the page's binary body instead.
        check_args(cmd, ambrel::Payload::bytes());
        return 0;
    }
    check_args(cmd, *payload);
    return 0;
}
