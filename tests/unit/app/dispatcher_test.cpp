// The dispatcher machinery with a table of test commands that declares every
// argument kind the page's commands use.
#include "app/dispatcher.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/blocking_pool.h"

namespace ambrel {
namespace {

// Exercises command dispatch and the thread pool behind it, using a local command table whose
// bodies mostly echo their converted arguments. The call helpers turn a request into a blocking
// one: they dispatch it, wait on a promise that the reply callback fulfils, and return whether the
// name was found together with the reply. Answers and most errors are compared as exact text, so
// wording and key order both count. Bodies share two globals with the tests: one records the
// thread a body ran on, the other points at a latch and must be set before a holding command is
// dispatched.
struct Knobs {
    std::uint64_t poll = 5;
    bool accepted = false;
    std::string dir = "data";
};
// The fields are bound to members that already hold their defaults, so a key missing from the
// input leaves its default: {"accepted":true} gives poll 5 and dir "data". The order of the list
// is also the positional order, so [10,true] sets poll and accepted. The name given here is the
// one that errors show as "struct Knobs".
Status read_into(const json::Node& n, const json::Context& c, Knobs& k) {
    return json::read_record(n, c, "Knobs",
                             {json::field("poll", k.poll), json::field("accepted", k.accepted), json::field("dir", k.dir)});
}

// Atomic because the write would come from another thread if the body did not run on the caller's.
std::atomic<std::thread::id> g_body_thread;
// Not owned. The "hold" body dereferences it without a check, so the test must point it at a live
// latch before dispatching that command.
std::latch* g_release = nullptr;

// The table is built once, on first use, and lives until the program ends, so bodies running on
// other threads can rely on it. The order of each argument list matters: it decides which failing
// argument an error names.
const std::vector<Command>& test_table() {
    static const std::vector<Command> table = {
        {"list_things",
         RunMode::AsyncBlocking,
         {{"page", ArgKind::U32}, {"pageSize", ArgKind::U32}, {"status", ArgKind::Text}},
         [](const Args& a, const CallContext&) -> Result<Answer> {
             // Echoes the converted values, not the raw input, so a case sees exactly what the
             // body was handed.
             return Answer{{"page", a.u32("page")}, {"pageSize", a.u32("pageSize")}, {"status", a.text("status")}};
         }},
        {"report_thing",
         RunMode::AsyncBlocking,
         {{"taskPath", ArgKind::Text}, {"workerResult", ArgKind::OptionalValue}, {"stderr", ArgKind::OptionalText}},
         [](const Args& a, const CallContext&) -> Result<Answer> {
             Answer out;
             out["taskPath"] = a.text("taskPath");
             // A missing key and an explicit null both end up as "absent". Any other value is
             // copied whole, whatever its shape.
             out["workerResult"] = a.optional_value("workerResult") ? Answer(*a.optional_value("workerResult")) : Answer("absent");
             out["stderr"] = a.optional_text("stderr").value_or("absent");
             return out;
         }},
        {"unbind_thing", RunMode::AsyncBlocking, {{"bindingId", ArgKind::U64}},
         [](const Args& a, const CallContext&) -> Result<Answer> { return Answer(a.u64("bindingId")); }},
        {"delete_things", RunMode::AsyncBlocking, {{"taskIds", ArgKind::TextList}},
         [](const Args& a, const CallContext&) -> Result<Answer> { return Answer(a.text_list("taskIds")); }},
        {"save_knobs", RunMode::Sync, {record_arg<Knobs>("settings")},
         [](const Args& a, const CallContext&) -> Result<Answer> {
             const auto& k = a.record<Knobs>("settings");
             g_body_thread = std::this_thread::get_id();
             // Records answer in declaration order, not sorted.
             return Answer{{"poll", k.poll}, {"accepted", k.accepted}, {"dir", k.dir}};
         }},
        {"window_thing", RunMode::Sync, {{"action", ArgKind::Text}},
         [](const Args&, const CallContext&) -> Result<Answer> { return Answer(nullptr); }},
        {"failing", RunMode::Async, {},
         [](const Args&, const CallContext&) -> Result<Answer> { return err("任务停止超时，请检查执行器日志后重试"); }},
        {"throwing", RunMode::AsyncBlocking, {},
         [](const Args&, const CallContext&) -> Result<Answer> { throw std::runtime_error("boom"); }},
        {"bad_utf8", RunMode::Sync, {},
         [](const Args&, const CallContext&) -> Result<Answer> { return Answer(std::string("\xFF")); }},
        {"generic", RunMode::Sync, {},
         [](const Args&, const CallContext&) -> Result<Answer> {
             // The keys are deliberately unsorted at both levels: a generic value is answered with
             // sorted keys, {"a":"安","z":{"b":2,"y":1}}, unlike the record above.
             return Answer(*json::parse_value(R"({"z":{"y":1,"b":2},"a":"安"})"));
         }},
        {"hold", RunMode::AsyncBlocking, {},
         [](const Args&, const CallContext&) -> Result<Answer> {
             // Keeps the thread that runs this body occupied until the test counts the latch down.
             g_release->wait();
             return Answer("released");
         }},
    };
    return table;
}

// When handled is false the reply is only a filler error, so tests of unknown names look at
// handled alone. A command that was found but stayed silent gives handled true with the error "no
// answer".
struct Call {
    bool handled;
    Reply reply;
};

// The promise is shared with the reply callback so that it outlives this function: after a timeout
// the callback may still run, and must not write to a destroyed promise.
Call call(std::string_view name, Payload payload) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    CommandMessage msg{std::string(name), std::move(payload), nullptr, nullptr,
                       [promise](Reply r) { promise->set_value(std::move(r)); }};
    if (!dispatch_command(test_table(), std::move(msg))) return {false, err("unhandled")};
    // Turns a lost reply into a failed test instead of one that hangs.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {true, err("no answer")};
    return {true, future.get()};
}

// Text that is not JSON is a mistake in the test itself and is reported with the text shown. Valid
// JSON of the wrong shape goes on to the dispatcher, whose errors are what the cases check.
Call call(std::string_view name, std::string_view args) {
    auto p = Payload::parse(args);
    EXPECT_TRUE(p.ok()) << args;
    return call(name, std::move(*p));
}

// The limits are tried from both sides: 4294967295 fits u32 and 4294967296 does not, while 2.0 is
// refused although it is whole. One above the largest u64, 18446744073709551616, is reported as a
// floating point of the wrong type, not as an integer out of range. An array never fills a
// command's arguments by position, but it does fill a record inside one. Null counts as a missing
// value only for the optional kinds.
TEST(Dispatcher, ArgumentsOfEveryKind) {
    const struct {
        const char* command;
        const char* args;
        const char* answer;  // compact JSON, or the error text when it starts with '!'
    } cases[] = {
        {"list_things", R"({"page":1,"pageSize":4294967295,"status":"QUEUED"})",
         R"({"page":1,"pageSize":4294967295,"status":"QUEUED"})"},
        {"list_things", R"({"page":"1","pageSize":20,"status":"x"})",
         "!invalid args `page` for command `list_things`: invalid type: string \"1\", expected u32"},
        {"list_things", R"({"page":-1,"pageSize":20,"status":"x"})",
         "!invalid args `page` for command `list_things`: invalid value: integer `-1`, expected u32"},
        {"list_things", R"({"page":1.5,"pageSize":20,"status":"x"})",
         "!invalid args `page` for command `list_things`: invalid type: floating point `1.5`, expected u32"},
        {"list_things", R"({"page":2.0,"pageSize":20,"status":"x"})",
         "!invalid args `page` for command `list_things`: invalid type: floating point `2.0`, expected u32"},
        {"list_things", R"({"page":1,"pageSize":4294967296,"status":"x"})",
         "!invalid args `pageSize` for command `list_things`: invalid value: integer `4294967296`, expected u32"},
        {"list_things", R"({"page":1,"pageSize":20})",
         "!invalid args `status` for command `list_things`: command list_things missing required key status"},
        {"list_things", R"({"page":1,"pageSize":20,"status":null})",
         "!invalid args `status` for command `list_things`: invalid type: null, expected a string"},
        // The first failing argument in declaration order is the one named.
        {"list_things", R"({"status":5})",
         "!invalid args `page` for command `list_things`: command list_things missing required key page"},
        {"list_things", R"([1,2,"x"])",
         "!invalid args `page` for command `list_things`: command list_things missing required key page"},
        {"report_thing", R"({"taskPath":"tasks/inbox/a.json"})",
         R"({"taskPath":"tasks/inbox/a.json","workerResult":"absent","stderr":"absent"})"},
        {"report_thing", R"({"taskPath":"p","workerResult":null,"stderr":null})",
         R"({"taskPath":"p","workerResult":"absent","stderr":"absent"})"},
        {"report_thing", R"({"taskPath":"p","workerResult":{"ok":true,"b":[1]},"stderr":"err"})",
         R"({"taskPath":"p","workerResult":{"b":[1],"ok":true},"stderr":"err"})"},
        {"report_thing", R"({"taskPath":"p","stderr":7})",
         "!invalid args `stderr` for command `report_thing`: invalid type: integer `7`, expected a string"},
        {"unbind_thing", R"({"bindingId":0})", "0"},
        {"unbind_thing", R"({"bindingId":18446744073709551615})", "18446744073709551615"},
        {"unbind_thing", R"({"bindingId":-1})",
         "!invalid args `bindingId` for command `unbind_thing`: invalid value: integer `-1`, expected u64"},
        {"unbind_thing", R"({"bindingId":18446744073709551616})",
         "!invalid args `bindingId` for command `unbind_thing`: invalid type: floating point `18446744073709551616.0`, "
         "expected u64"},
        {"delete_things", R"({"taskIds":["a","b"]})", R"(["a","b"])"},
        {"delete_things", R"({"taskIds":"a"})",
         "!invalid args `taskIds` for command `delete_things`: invalid type: string \"a\", expected a sequence"},
        {"delete_things", R"({"taskIds":["a",1]})",
         "!invalid args `taskIds` for command `delete_things`: invalid type: integer `1`, expected a string"},
        {"save_knobs", R"({"settings":{"accepted":true,"extra":1}})", R"({"poll":5,"accepted":true,"dir":"data"})"},
        {"save_knobs", R"({"settings":[10,true]})", R"({"poll":10,"accepted":true,"dir":"data"})"},
        {"save_knobs", R"({"settings":{"poll":"5"}})",
         "!invalid args `settings` for command `save_knobs`: invalid type: string \"5\", expected u64"},
        {"save_knobs", R"({"settings":null})",
         "!invalid args `settings` for command `save_knobs`: invalid type: null, expected struct Knobs"},
        {"save_knobs", R"({})",
         "!invalid args `settings` for command `save_knobs`: command save_knobs missing required key settings"},
        {"window_thing", R"({})",
         "!invalid args `action` for command `window_thing`: command window_thing missing required key action"},
    };
    for (const auto& c : cases) {
        const auto r = call(c.command, c.args);
        ASSERT_TRUE(r.handled) << c.command;
        // No JSON text begins with '!', so the mark cannot be confused with an expected answer.
        if (c.answer[0] == '!') {
            // A wrong kind of outcome ends the whole table, because the text read next exists only
            // for the expected kind. A wrong text fails its own row and the rest still run.
            ASSERT_FALSE(r.reply.ok()) << c.command << " " << c.args << " answered " << *r.reply;
            EXPECT_EQ(r.reply.error(), c.answer + 1) << c.args;
        } else {
            ASSERT_TRUE(r.reply.ok()) << c.command << " " << c.args << ": " << r.reply.error();
            // Compared as text, so key order is part of the check: the record keeps poll,
            // accepted, dir, while the keys inside workerResult come back sorted.
            EXPECT_EQ(*r.reply, c.answer) << c.args;
        }
    }
}

// All three arguments of report_thing would have to come from the payload, yet the error names
// just taskPath, the first one declared.
TEST(Dispatcher, BytesPayloadIsRefusedForTheFirstArgumentOnly) {
    auto r = call("report_thing", Payload::bytes());
    ASSERT_FALSE(r.reply.ok());
    EXPECT_EQ(r.reply.error(),
              "invalid args `taskPath` for command `report_thing`: command report_thing expected a value for key "
              "taskPath but the IPC call used a bytes payload");
    // A command without arguments does not look at the payload.
    EXPECT_EQ(call("generic", Payload::bytes()).reply.value(), R"({"a":"安","z":{"b":2,"y":1}})");
}

// Names are neither trimmed nor folded to one case. An unknown name makes dispatch_command return
// false; the message for it is built separately by command_not_found.
TEST(Dispatcher, NamesMatchExactly) {
    EXPECT_FALSE(call("List_things", "{}").handled);
    EXPECT_FALSE(call("list_things ", "{}").handled);
    EXPECT_FALSE(call("", "{}").handled);
    EXPECT_EQ(command_not_found("List_things"), "Command List_things not found");
}

TEST(Dispatcher, FailuresOfTheBody) {
    // An error returned by the body reaches the caller unchanged, without the command's name.
    EXPECT_EQ(call("failing", "{}").reply.error(), "任务停止超时，请检查执行器日志后重试");
    // An exception is turned into a reply that carries the command's name and the exception's
    // text, so the caller still gets an answer.
    EXPECT_EQ(call("throwing", "{}").reply.error(), "command throwing failed unexpectedly: boom");
    // The byte 0xFF cannot occur in UTF-8, so the body succeeds but its answer cannot be written
    // as JSON. That must come back as an error reply.
    const auto bad = call("bad_utf8", "{}").reply;
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("UTF-8"), std::string::npos) << bad.error();
}

TEST(Dispatcher, SyncBodiesRunOnTheCallingThread) {
    // An empty record is valid because every field has a default.
    ASSERT_TRUE(call("save_knobs", R"({"settings":{}})").reply.ok());
    EXPECT_EQ(g_body_thread.load(), std::this_thread::get_id());
}

TEST(Dispatcher, LongBodiesDoNotStarveOtherCalls) {
    // Several calls hold their threads until the further call has been answered: it is
    // answered while they hold them. What counts is that order; the bounds below only end
    // a test that would hang, and are far beyond what a slow or loaded host needs.
    constexpr auto kBound = std::chrono::seconds(120);
    std::latch latch(1);
    g_release = &latch;
    // Lets the held bodies go on every way out of the test. It is declared after the latch and so
    // destroyed before it.
    struct Release {
        std::latch& latch;
        bool done = false;
        void operator()() {
            // The latch starts at 1 and must not be counted below zero, so the flag makes the
            // explicit call and the later destructor count it down once between them.
            if (!std::exchange(done, true)) latch.count_down();
        }
        ~Release() { (*this)(); }  // also when an assertion ends the test early
    } release{latch};
    std::vector<std::future<Reply>> held;
    // With room for twenty threads or fewer, the further call would queue behind these and the
    // wait for its answer would run out.
    for (int i = 0; i < 20; ++i) {
        auto p = std::make_shared<std::promise<Reply>>();
        held.push_back(p->get_future());
        // Dispatched directly, because call() waits for the reply and would block on the first
        // held command.
        ASSERT_TRUE(dispatch_command(test_table(), CommandMessage{"hold", *Payload::parse("{}"), nullptr, nullptr,
                                                                   [p](Reply r) { p->set_value(std::move(r)); }}));
    }
    auto answer = std::make_shared<std::promise<Reply>>();
    auto further = answer->get_future();
    ASSERT_TRUE(dispatch_command(test_table(), CommandMessage{"unbind_thing", *Payload::parse(R"({"bindingId":3})"),
                                                               nullptr, nullptr,
                                                               [answer](Reply r) { answer->set_value(std::move(r)); }}));
    ASSERT_EQ(further.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(further.get().value(), "3");
    // Must come before the loop below, since none of the held calls can answer until the latch
    // opens.
    release();
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
        // Replies are JSON text, so a string answer arrives with its quotes.
        EXPECT_EQ(f.get().value(), "\"released\"");
    }
}

TEST(BlockingPool, GrowsOnDemandAndShrinksWhenIdle) {
    BlockingPool pool(std::chrono::milliseconds(50));
    std::latch started(8), release(1);
    for (int i = 0; i < 8; ++i) pool.spawn([&] {
        started.count_down();
        release.wait();
    });
    started.wait();  // all eight run at once: no job waited behind another
    // Each job is blocked on the release latch, so no thread can take a second job or go idle, and
    // the count is exact.
    EXPECT_EQ(pool.thread_count(), 8u);
    release.count_down();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Threads leave by themselves some time after going idle, so the count is polled; the deadline
    // only bounds the wait.
    while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, CapQueuesInsteadOfFailing) {
    // The second argument caps the pool at two threads, so most of the fifty jobs may have to wait
    // their turn.
    BlockingPool pool(std::chrono::milliseconds(50), 2);
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) pool.spawn([&] { ++done; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < 50 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done, 50);
    // An upper bound, not an exact count: with an idle time of 50 ms, some threads may already
    // have ended.
    EXPECT_LE(pool.thread_count(), 2u);
}

}  // namespace
}  // namespace ambrel
