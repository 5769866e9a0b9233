#pragma once
// The command dispatcher: every call of the page arrives here as one message (name,
// arguments, the shell's handles and an answer channel). The dispatcher matches the
// name, reads the declared arguments, runs the body on the calling thread or on the
// blocking pool, and answers once with compact JSON text or an error text.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_handles.h"
#include "core/json/record.h"
#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// The arguments of a call: a JSON value (normally an object), or raw bytes when the
/// page sent a binary body.
struct Payload {
    std::optional<json::Node> value;  // none: a bytes payload

    static Payload bytes() { return Payload{}; }
    static Payload of(json::Node node) { return Payload{std::move(node)}; }
    /// Reads the JSON text of an arguments object with the strict reader.
    static Result<Payload> parse(std::string_view json_text);
};

/// One answer: compact JSON text of the success value, or the error text.
using Reply = Result<std::string>;

struct CommandMessage {
    std::string name;
    Payload payload;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<WindowHandle> window;
    /// Called exactly once, from whichever thread finished the call.
    std::function<void(Reply)> answer;
};

enum class ArgKind { Text, OptionalText, OptionalValue, U32, U64, TextList, Record };

/// Reads a record argument (a `read_into` overload of its type) into a std::any.
using RecordArgReader = Result<std::any> (*)(const json::Node&);

struct ArgSpec {
    std::string_view name;
    ArgKind kind;
    RecordArgReader read_record = nullptr;
};

template <class T>
ArgSpec record_arg(std::string_view name) {
    return ArgSpec{name, ArgKind::Record, [](const json::Node& n) -> Result<std::any> {
                       T value{};
                       AMBREL_TRY(read_into(n, json::Context::value(), value));
                       return std::any(std::move(value));
                   }};
}

/// The arguments of a call after reading, by name. Asking for a name the command
/// does not declare, or with another kind, is a programming error (it throws).
class Args {
public:
    const std::string& text(std::string_view name) const;
    const std::optional<std::string>& optional_text(std::string_view name) const;
    const std::optional<json::Value>& optional_value(std::string_view name) const;
    std::uint32_t u32(std::string_view name) const;
    std::uint64_t u64(std::string_view name) const;
    const std::vector<std::string>& text_list(std::string_view name) const;
    template <class T>
    const T& record(std::string_view name) const {
        return std::any_cast<const T&>(find(name));
    }

    void add(std::string_view name, std::any value) { values_.push_back({name, std::move(value)}); }

private:
    const std::any& find(std::string_view name) const;
    std::vector<std::pair<std::string_view, std::any>> values_;
};

/// What a body sees of its call besides the arguments.
struct CallContext {
    std::string_view command;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<WindowHandle> window;
};

/// Success values: records keep their declaration order; generic values convert.
using Answer = json::Ordered;
using CommandBody = std::function<Result<Answer>(const Args&, const CallContext&)>;

enum class RunMode {
    Sync,          // on the thread that delivered the call
    Async,         // a task of its own; the body awaits what it needs itself
    AsyncBlocking  // a task whose body runs on the blocking pool
};

struct Command {
    std::string_view name;
    RunMode mode;
    std::vector<ArgSpec> args;
    CommandBody body;
};

using CommandTable = std::span<const Command>;

/// Handles `msg` when its name is in `table` (exact, case-sensitive) and answers it
/// through its channel; returns false, answering nothing, for an unknown name.
bool dispatch_command(CommandTable table, CommandMessage msg);

/// The shell's answer to a name no table knows.
std::string command_not_found(std::string_view name);

/// The argument texts of the shell (exposed for tests and the shell's own commands).
std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason);

/// Reads the declared arguments of `cmd` from `payload`, stopping at the first failure.
Result<Args> read_args(const Command& cmd, const Payload& payload);

}  // namespace ambrel
