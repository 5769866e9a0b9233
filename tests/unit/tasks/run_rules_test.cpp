// The rules of a run that need no worker: the result line, the attempt, the answer's
// form, task paths inside the data directory, and the delete count.
#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "tasks/claim_run.h"
#include "tasks/task_commands.h"
#include "tasks/worker_runner.h"
#include "test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Dereferences the parse result unchecked, so the text passed in has to be valid JSON.
Value parsed(const char* text) { return *json::parse_value(text); }

// The search goes on past marker lines that do not qualify and stops at the first that does. An
// object is returned as it is and null as {}; a number, text, boolean, array or broken JSON leaves
// the search running.
TEST(ResultLine, FirstMarkerLineWithAnObjectOrNull) {
    const struct {
        std::string out;
        // "{}" and nullopt are different outcomes here: the first is a worker that answered with
        // null, the second a worker without a usable answer.
        std::optional<const char*> result;  // none: no worker result
    } cases[] = {
        // The four lines of the classic mix: no blank, a number, an object with CRLF, another object.
        {"KELDO_WORKER_RESULT{\"a\":1}\nKELDO_WORKER_RESULT 5\nKELDO_WORKER_RESULT {\"a\":3}\r\n"
         "KELDO_WORKER_RESULT {\"a\":4}\n",
         R"({"a":3})"},
        {"KELDO_WORKER_RESULT null\n", "{}"},
        {"KELDO_WORKER_RESULT   null  \n", "{}"},
        {"progress 1\nKELDO_WORKER_RESULT {\"ok\":true}", R"({"ok":true})"},  // last line without LF
        {"KELDO_WORKER_RESULT {\"ok\":true}\r", R"({"ok":true})"},            // a lone CR is white space
        {"KELDO_WORKER_RESULT \"text\"\nKELDO_WORKER_RESULT true\nKELDO_WORKER_RESULT [1]\n", std::nullopt},
        {"KELDO_WORKER_RESULT {\"a\":\nKELDO_WORKER_RESULT {\"b\":2}\n", R"({"b":2})"},  // broken, then good
        {"KELDO_WORKER_RESULT {} trailing\n", std::nullopt},
        {"KELDO_WORKER_RESULT {}\rnext\n", std::nullopt},  // a CR inside the line is part of it
        {" KELDO_WORKER_RESULT {}\n", std::nullopt},
        {"KELDO_WORKER_RESULT\t{}\n", std::nullopt},
        {"keldo_worker_result {}\n", std::nullopt},
        {"KELDO_WORKER_RESULT \n", std::nullopt},
        {"KELDO_WORKER_RESULT", std::nullopt},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        {"KELDO_WORKER_RESULT {\"k\":1,\"k\":2}\n", R"({"k":2})"},
        {"KELDO_WORKER_RESULT {\"s\":\"\xEF\xBF\xBD\"}\n", "{\"s\":\"\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) {
        const auto w = find_worker_result(c.out);
        if (!c.result) {
            EXPECT_FALSE(w.has_value()) << c.out;
        } else {
            ASSERT_TRUE(w.has_value()) << c.out;
            // Compared as parsed values, so the order of keys and the blanks in the worker's line
            // do not matter.
            EXPECT_EQ(*w, parsed(*c.result)) << c.out;
        }
    }
}

// An integer that fits 64 signed bits is taken as it is, zero and negatives included. Everything
// else gives 1: 9223372036854775808 is one too large, 2.0 and 1e3 are whole but written as
// floating point, and a nested or array-held attemptNo is not looked for.
TEST(AttemptNo, SignedIntegersOnly) {
    const struct {
        const char* doc;
        std::int64_t attempt;
    } cases[] = {
        {R"({"attemptNo":3})", 3},
        {R"({"attemptNo":0})", 0},
        {R"({"attemptNo":-3})", -3},
        {R"({"attemptNo":9223372036854775807})", INT64_MAX},
        {R"({"attemptNo":-9223372036854775808})", INT64_MIN},
        {R"({"attemptNo":9223372036854775808})", 1},
        {R"({"attemptNo":2.5})", 1},
        {R"({"attemptNo":2.0})", 1},
        {R"({"attemptNo":1e3})", 1},
        {R"({"attemptNo":"2"})", 1},
        {R"({"attemptNo":null})", 1},
        {R"({"nested":{"attemptNo":5}})", 1},
        {R"({})", 1},
        {R"([{"attemptNo":4}])", 1},
        {"null", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(read_attempt_no(parsed(c.doc)), c.attempt) << c.doc;
}

// The outer keys keep the order of the declaration, while objects inside come out sorted: the
// worker's {"z":1,"a":{"y":2,"b":3}} is written with a before z and b before y. An absent optional
// is written as null, so the key itself stays.
TEST(WorkerRunResult, KeysInDeclarationOrderAndNullsForAbsentValues) {
    WorkerRunResult r;
    r.statusCode = -2;
    r.projectRoot = "/data";
    r.taskPath = "tasks/inbox/t1.json";
    r.stdoutText = "out";
    r.stderrText = "err";
    r.workerResult = parsed(R"({"z":1,"a":{"y":2,"b":3}})");
    EXPECT_EQ(*json::dump_compact(serialize_worker_run_result(r)),
              R"({"success":false,"statusCode":-2,"projectRoot":"/data","taskPath":"tasks/inbox/t1.json",)"
              R"("stdout":"out","stderr":"err","workerResult":{"a":{"b":3,"y":2},"z":1},"keldoReport":null,)"
              R"("keldoReportResponse":null,"keldoArtifactsResponse":null,"keldoError":null})");

    // The values are given by position: claimed, taskPath, task, worker, message. Without a claim
    // the three middle ones are absent and come out as null.
    ClaimRunResult none{false, std::nullopt, std::nullopt, std::nullopt, "No queued Keldo task for this device/shop."};
    EXPECT_EQ(*json::dump_compact(claim_run_result_to_json(none)),
              R"({"claimed":false,"taskPath":null,"task":null,"worker":null,)"
              R"("message":"No queued Keldo task for this device/shop."})");
    ClaimRunResult ran{true, "tasks/inbox/t1.json", parsed(R"({"taskId":"t1","b":1})"), r, "m"};
    const std::string text = *json::dump_compact(claim_run_result_to_json(ran));
    // Only the two ends are compared, because the worker object between them is the one written
    // out in full above. The task's keys are sorted as well: b before taskId.
    EXPECT_TRUE(text.starts_with(R"({"claimed":true,"taskPath":"tasks/inbox/t1.json","task":{"b":1,"taskId":"t1"},)"
                                 R"("worker":{"success":false,)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("keldoError":null},"message":"m"})")) << text;
}

TEST(WorkerRunResult, CancellationResultHasExactlyItsKeys) {
    // The negative attempt number passes through unchanged. Equality of the two objects also fails
    // on an extra key, so this fixes the complete set.
    const Value c = cancellation_result(TaskSummary{"t9", "店", "p9"}, -4);
    EXPECT_EQ(c, parsed(R"({"taskId":"t9","sellerNick":"店","productId":"p9","ok":false,"status":"CANCELLED",)"
                        R"("attemptNo":-4,"result":{"step":"CANCELLED","message":"用户停止任务","phase":"rpa"}})"));
}

// A relative path text in the host's own form: its components joined with the host's
// separator (a backslash on Windows).
std::string host_form(std::initializer_list<const char*> components) {
    fs::path p;
    // The components are read as UTF-8, not in the narrow code page that a plain path from char
    // text would use on Windows.
    for (const char* c : components) p /= host_path::from_utf8(c);
    return host_path::display(p);
}

TEST(TaskPath, InsideTheDataDirectoryByText) {
    testing::TempDir dir;
    // This directory is never created. The rule works on the text of the paths alone, so the cases
    // need nothing on the disk.
    const fs::path root = dir / "data root";
    const std::string r = host_path::display(root);
    // Needed for the case that leaves the root and comes back: in "tasks/../../data root/f.json"
    // the first ".." undoes tasks, the second leaves the root, and the root's own name enters it
    // again, which leaves f.json.
    const std::string name = host_path::display(root.filename());
    // The root's own text with ".." above its top: "/../../tmp/..." (on Windows "C:\../../Users\...").
    const std::string above_the_top = host_path::display(root.root_path()) + "../../" +
                                      host_path::display(root.relative_path());
    // An accepted path comes back relative to the root, trimmed, with "." and ".." resolved and
    // doubled separators joined, whether it was given as relative or absolute.
    const struct {
        std::string given;
        std::optional<std::string> relative;  // none: outside
    } cases[] = {
        {" tasks/inbox/t1.json\t", host_form({"tasks", "inbox", "t1.json"})},
        {"\u3000tasks/a.json\u3000", host_form({"tasks", "a.json"})},
        {"./tasks/../tasks/./b.json", host_form({"tasks", "b.json"})},
        {"tasks//c.json", host_form({"tasks", "c.json"})},
        {r + "/tasks/d.json", host_form({"tasks", "d.json"})},
        {r + "/x/../e.json", "e.json"},
        {"tasks/../../" + name + "/f.json", "f.json"},  // climbs out and back in: inside by text
        {"../g.json", std::nullopt},
        {"tasks/../../g.json", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {r + "x/h.json", std::nullopt},  // same text start, another component
        {host_path::display(dir.path()) + "/h.json", std::nullopt},
        {above_the_top + "/i.json", "i.json"},                       // ".." above the root stays at the root
        {"missing/file.json", host_form({"missing", "file.json"})},  // the disk is not looked at
    };
    for (const auto& c : cases) {
        const auto got = resolve_task_path(root, c.given);
        if (c.relative) {
            ASSERT_TRUE(got.ok()) << c.given << ": " << got.error();
            EXPECT_EQ(*got, *c.relative) << c.given;
        } else {
            // The streamed *got is evaluated only when the assertion fails, which is when there is
            // a value to show.
            ASSERT_FALSE(got.ok()) << c.given << " gave " << *got;
            EXPECT_EQ(got.error(), "taskPath must be inside the project root for this development shell");
        }
    }
    // A blank path has its own message and is not reported as outside. Blank includes the
    // ideographic space U+3000, which is also trimmed around a real path above.
    for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
        const auto got = resolve_task_path(root, blank);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "taskPath is required");
    }
}

TEST(TaskPath, WrittenFilesRelativeToTheDataDirectory) {
#ifdef _WIN32
    const fs::path root = host_path::from_utf8("C:\\Users\\u\\AppData\\Roaming\\com.qm.ambrel");
    const std::string elsewhere = "D:\\elsewhere\\t1.json";
#else
    const fs::path root = "/home/u/.local/share/com.qm.ambrel";
    const std::string elsewhere = "/elsewhere/t1.json";
#endif
    // Unlike resolve_task_path this one does not refuse: a file under the root gives its relative
    // text, a file elsewhere its full path, without a chain of "..".
    EXPECT_EQ(path_text_relative_to(root, root / "tasks" / "inbox" / "t1.json"),
              host_form({"tasks", "inbox", "t1.json"}));
    EXPECT_EQ(path_text_relative_to(root, host_path::from_utf8(elsewhere)), elsewhere);
}

// Reads integers as the attempt number is read, but falls back to 0 instead of 1. A negative count
// is passed on as it is, 9223372036854775808 no longer fits and gives 0, and a bare number without
// the object gives 0 too.
TEST(DeleteCount, SignedIntegersElseZero) {
    const struct {
        const char* data;
        std::int64_t count;
    } cases[] = {
        {R"({"deleted":3})", 3},
        {R"({"deleted":0})", 0},
        {R"({"deleted":-4})", -4},
        {R"({"deleted":9223372036854775807})", INT64_MAX},
        {R"({"deleted":-9223372036854775808})", INT64_MIN},
        {R"({"deleted":9223372036854775808})", 0},
        {R"({"deleted":2.5})", 0},
        {R"({"deleted":"3"})", 0},
        {R"({"deleted":null})", 0},
        {R"({"count":3})", 0},
        {R"([3])", 0},
        {"null", 0},
        {"3", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(deleted_count(parsed(c.data)), c.count) << c.data;
}

}  // namespace
}  // namespace ambrel
