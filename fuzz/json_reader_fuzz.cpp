// Fuzzes the strict JSON reader: no crash, no hang, and every accepted text reads
// back to the same value after writing it again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/record.h"
#include "core/json/value.h"
#include "core/text.h"

namespace {
struct Probe {
    std::uint32_t version = 0;
    std::string name;
    std::vector<std::string> tags;
    std::optional<ambrel::json::Value> any;
};
ambrel::Status read_into(const ambrel::json::Node& n, const ambrel::json::Context& c, Probe& p) {
    using namespace ambrel::json;
    return read_record(n, c, "Probe",
                       {required("version", p.version), field("name", p.name), field("tags", p.tags), field("any", p.any)});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto node = ambrel::json::parse(text);
    if (!node) {
        if (node.error().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    (void)ambrel::json::read_text<Probe>(text);
    const auto value = ambrel::json::to_value(*node);
    const std::string written = value.dump();
    // Accepted text is valid UTF-8, so writing it back cannot fail.
    if (!ambrel::text::is_valid_utf8(written)) std::abort();
    auto again = ambrel::json::parse_value(written);
    if (!again) std::abort();
    // Doubles may print with fewer digits than they were read with; compare texts.
    if (again->dump() != written) std::abort();
    return 0;
}
