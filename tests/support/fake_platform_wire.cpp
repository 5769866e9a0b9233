/*
 * Turns Reply and RecordedRequest into JSON objects and back, one key per field. Text and header
 * names and values pass through hex on the way out and unhex on the way in, while numbers and
 * flags stay plain JSON. Each writer and its reader must agree on key names, because the readers
 * use at(), which throws on a missing key.
 */
#include "fake_platform_wire.h"

#include <stdexcept>

namespace ambrel::testing::wire {

namespace {

std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be signed, and a negative value would index outside digits. Byte 0xE9
        // gives 14 and 9, so "e9".
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    auto value = [](char c) -> int {
        // Accepts just the lower-case digits that hex writes; upper case throws like any other
        // character.
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument("fake platform wire: bad hex");
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
    return out;
}

// An array of two-element arrays, unlike a JSON object, keeps the order of headers and repeated
// names: A=B becomes [["41","42"]].
nlohmann::json pairs(const std::vector<std::pair<std::string, std::string>>& v) {
    auto out = nlohmann::json::array();
    for (const auto& [k, val] : v) out.push_back({hex(k), hex(val)});
    return out;
}

std::vector<std::pair<std::string, std::string>> pairs_from(const nlohmann::json& j) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : j) out.emplace_back(unhex(p.at(0).get<std::string>()), unhex(p.at(1).get<std::string>()));
    return out;
}

}  // namespace

nlohmann::json to_json(const Reply& r) {
    return {{"status", r.status},
            {"body", hex(r.body)},
            {"content_type", hex(r.content_type)},
            {"headers", pairs(r.headers)},
            {"delay_ms", r.delay.count()},
            {"cut", static_cast<int>(r.cut)},
            {"stall_ms", r.stall.count()},
            {"streamed_bytes", r.streamed_bytes},
            {"endless", r.endless}};
}

Reply reply_from_json(const nlohmann::json& j) {
    Reply r;
    r.status = j.at("status").get<int>();
    r.body = unhex(j.at("body").get<std::string>());
    r.content_type = unhex(j.at("content_type").get<std::string>());
    r.headers = pairs_from(j.at("headers"));
    r.delay = std::chrono::milliseconds(j.at("delay_ms").get<long long>());
    // Travels as the enumerator's number, so both ends must be built with the same definition of
    // Cut.
    r.cut = static_cast<Reply::Cut>(j.at("cut").get<int>());
    r.stall = std::chrono::milliseconds(j.at("stall_ms").get<long long>());
    r.streamed_bytes = j.at("streamed_bytes").get<std::uint64_t>();
    r.endless = j.at("endless").get<bool>();
    return r;
}

nlohmann::json to_json(const RecordedRequest& r) {
    return {{"method", hex(r.method)}, {"path", hex(r.path)},         {"query", hex(r.query)},
            {"headers", pairs(r.headers)}, {"body", hex(r.body)}};
}

RecordedRequest request_from_json(const nlohmann::json& j) {
    RecordedRequest r;
    r.method = unhex(j.at("method").get<std::string>());
    r.path = unhex(j.at("path").get<std::string>());
    r.query = unhex(j.at("query").get<std::string>());
    r.headers = pairs_from(j.at("headers"));
    r.body = unhex(j.at("body").get<std::string>());
    return r;
}

}  // namespace ambrel::testing::wire
