#pragma once
// The typed reply envelopes of the claim, report and artifacts calls, read strictly:
// code (32-bit) and message required, data optional; the whole envelope is read before
// anyone looks at the code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

struct ClaimData {
    std::optional<json::Value> task;  // absent or null: no task
};

struct KeldoReportResponse {
    std::string taskId;
    std::string status;
    bool accepted = false;
};

struct KeldoArtifactsResponse {
    std::string taskId;
    bool accepted = false;
    std::vector<std::string> stored;
};

template <class T>
struct ApiEnvelope {
    std::int32_t code = 0;
    std::string message;
    std::optional<T> data;  // absent or null: none
};

// Record readers and writers, found by the JSON readers through the records' namespace.
Status read_into(const json::Node& n, const json::Context& ctx, ClaimData& out);
Status read_into(const json::Node& n, const json::Context& ctx, KeldoReportResponse& out);
Status read_into(const json::Node& n, const json::Context& ctx, KeldoArtifactsResponse& out);
void to_json(json::Ordered& out, const ClaimData& d);
void to_json(json::Ordered& out, const KeldoReportResponse& r);
void to_json(json::Ordered& out, const KeldoArtifactsResponse& r);

template <class T>
inline constexpr auto kApiEnvelopeRecord = json::record<ApiEnvelope<T>>(
    "ApiEnvelope", json::required<&ApiEnvelope<T>::code>("code"), json::required<&ApiEnvelope<T>::message>("message"),
    json::field<&ApiEnvelope<T>::data>("data"));

template <class T>
Status read_into(const json::Node& n, const json::Context& ctx, ApiEnvelope<T>& out) {
    return json::read_record(n, ctx, kApiEnvelopeRecord<T>, out);
}

/// Reads a reply body as an envelope of T; the error is the JSON reader's text with the
/// line and column where reading stopped.
template <class T>
Result<ApiEnvelope<T>> read_envelope(std::string_view body) {
    return json::read_text<ApiEnvelope<T>>(body);
}

/// The page's form of the replies: assembled objects, keys in byte order.
json::Value serialize_report_response(const KeldoReportResponse& r);
json::Value serialize_artifacts_response(const KeldoArtifactsResponse& r);

}  // namespace ambrel
