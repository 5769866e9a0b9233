/*
 * Maps the claim, report and artifacts replies between JSON and their structs. Reading, ordered
 * writing and the page's form go through the same record descriptions, so a renamed member changes
 * in one place for all of them. The envelope reader in the header reaches the read_into overloads
 * for its data member.
 */
#include "keldo_api/envelope.h"

namespace ambrel {

namespace {
// The reply records, each described once for reading and writing.
constexpr auto kClaimDataRecord = json::record<ClaimData>("ClaimData", json::field<&ClaimData::task>("task"));

// With each member required, data such as {"taskId":"t1","status":"ok"} fails the read instead of
// passing as accepted = false.
constexpr auto kReportResponseRecord = json::record<KeldoReportResponse>(
    "KeldoReportResponse", json::required<&KeldoReportResponse::taskId>("taskId"),
    json::required<&KeldoReportResponse::status>("status"), json::required<&KeldoReportResponse::accepted>("accepted"));

// An empty `stored` must arrive as [], not be left out.
constexpr auto kArtifactsResponseRecord = json::record<KeldoArtifactsResponse>(
    "KeldoArtifactsResponse", json::required<&KeldoArtifactsResponse::taskId>("taskId"),
    json::required<&KeldoArtifactsResponse::accepted>("accepted"),
    json::required<&KeldoArtifactsResponse::stored>("stored"));
}  // namespace

// Data of {} reads as a claim without a task; send_enveloped treats absent data as an error
// instead.
Status read_into(const json::Node& n, const json::Context& ctx, ClaimData& out) {
    return json::read_record(n, ctx, kClaimDataRecord, out);
}

Status read_into(const json::Node& n, const json::Context& ctx, KeldoReportResponse& out) {
    return json::read_record(n, ctx, kReportResponseRecord, out);
}

Status read_into(const json::Node& n, const json::Context& ctx, KeldoArtifactsResponse& out) {
    return json::read_record(n, ctx, kArtifactsResponseRecord, out);
}

void to_json(json::Ordered& out, const ClaimData& d) { out = json::write_record(kClaimDataRecord, d); }

void to_json(json::Ordered& out, const KeldoReportResponse& r) { out = json::write_record(kReportResponseRecord, r); }

void to_json(json::Ordered& out, const KeldoArtifactsResponse& r) {
    out = json::write_record(kArtifactsResponseRecord, r);
}

// The page's form: a generic value, so its keys come in byte order.
json::Value serialize_report_response(const KeldoReportResponse& r) {
    // Keys come out as accepted, status, taskId, whatever order the record lists them in.
    return json::Value(json::write_record(kReportResponseRecord, r));
}

json::Value serialize_artifacts_response(const KeldoArtifactsResponse& r) {
    return json::Value(json::write_record(kArtifactsResponseRecord, r));
}

}  // namespace ambrel
