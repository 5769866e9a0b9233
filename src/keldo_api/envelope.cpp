#include "keldo_api/envelope.h"

namespace ambrel {

namespace {

void serialize_string_entry(json::Value& object, const char* key, const std::string& value) { object[key] = value; }

void serialize_accepted_entry(json::Value& object, bool accepted) { object["accepted"] = accepted; }

}  // namespace

Status read_into(const json::Node& n, const json::Context& ctx, ClaimData& out) {
    return json::read_record(n, ctx, "ClaimData", {json::field("task", out.task)});
}

Status read_into(const json::Node& n, const json::Context& ctx, KeldoReportResponse& out) {
    return json::read_record(n, ctx, "KeldoReportResponse",
                             {json::required("taskId", out.taskId), json::required("status", out.status),
                              json::required("accepted", out.accepted)});
}

Status read_into(const json::Node& n, const json::Context& ctx, KeldoArtifactsResponse& out) {
    return json::read_record(n, ctx, "KeldoArtifactsResponse",
                             {json::required("taskId", out.taskId), json::required("accepted", out.accepted),
                              json::required("stored", out.stored)});
}

json::Value serialize_report_response(const KeldoReportResponse& r) {
    json::Value out = json::Value::object();
    serialize_string_entry(out, "taskId", r.taskId);
    serialize_string_entry(out, "status", r.status);
    serialize_accepted_entry(out, r.accepted);
    return out;
}

json::Value serialize_artifacts_response(const KeldoArtifactsResponse& r) {
    json::Value out = json::Value::object();
    serialize_string_entry(out, "taskId", r.taskId);
    serialize_accepted_entry(out, r.accepted);
    out["stored"] = r.stored;
    return out;
}

}  // namespace ambrel
