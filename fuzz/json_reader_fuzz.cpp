// Fuzzes the strict JSON reader: no crash, no hang; the node tree, the generic value
// built straight from the text and a record read from it agree; every accepted text
// reads back to the same value after writing it again.
#include <cstdint>
#include <string_view>

#include "core/json/record.h"
#include "core/json/value.h"
#include "core/text.h"
#include "fuzz_checks.h"

using ambrel::fuzz::check;

namespace {
struct Probe {
    std::uint32_t version = 0;
    std::string name;
    std::vector<std::string> tags;
    std::optional<ambrel::json::Value> any;

    bool operator==(const Probe&) const = default;
};
constexpr auto kProbe = ambrel::json::record<Probe>(
    "Probe", ambrel::json::required<&Probe::version>("version"), ambrel::json::field<&Probe::name>("name"),
    ambrel::json::field<&Probe::tags>("tags"), ambrel::json::field<&Probe::any>("any"));
ambrel::Status read_into(const ambrel::json::Node& n, const ambrel::json::Context& c, Probe& p) {
    return ambrel::json::read_record(n, c, kProbe, p);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto node = ambrel::json::parse(text);
    // The generic value read straight from the text agrees with the node tree's.
    auto direct = ambrel::json::parse_value(text);
    check(direct.ok() == node.ok(), "parse_value and parse disagree on a text");
    // A record: the first problem in reading order, or, read whole, the same again.
    const auto probe = ambrel::json::read_text<Probe>(text);
    if (!probe) {
        ambrel::fuzz::check_record_error(probe.error(), node ? nullptr : &node.error());
    } else {
        check(node.ok(), "a record read from a text that is not well formed");
        check(ambrel::json::read_text<Probe>(ambrel::json::write_record(kProbe, *probe).dump()).value() == *probe,
              "a record written reads back different");
    }
    if (!node) {
        check(node.error().find(" at line ") != std::string::npos, "a syntax error without its place");
        check(direct.error() == node.error(), "parse_value and parse report different problems");
        const auto prefix = ambrel::json::parse_prefix(text);
        check(prefix.error && prefix.error->text == node.error(), "parse_prefix reports another problem");
        return 0;
    }
    const auto value = ambrel::json::to_value(*node);
    check(direct->dump() == value.dump(), "parse_value and to_value give different values");
    const std::string written = value.dump();
    // Accepted text is valid UTF-8, so writing it back cannot fail.
    check(ambrel::text::is_valid_utf8(written), "a value read writes text that is not UTF-8");
    auto again = ambrel::json::parse_value(written);
    check(again.ok(), "a value written does not read back");
    // Doubles may print with fewer digits than they were read with; compare texts.
    check(again->dump() == written, "a value written reads back different");
    return 0;
}
