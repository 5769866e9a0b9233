/*
 * Takes one call message from table lookup to its single answer. The declared arguments are read
 * in the order of the command's list and stored by name as type-erased values; the body then
 * fetches them through the typed getters, and its result is turned into text. The declared kind is
 * the link between both ends: it decides which C++ type is stored, and a getter succeeds only for
 * exactly that type. A failed argument ends the call before the body runs.
 */
#include "app/dispatcher.h"

#include <stdexcept>

#include "app/blocking_pool.h"

namespace ambrel {

Result<Payload> Payload::parse(std::string_view json_text) {
    AMBREL_TRY_ASSIGN(json::Node node, json::parse(json_text));
    return Payload::of(std::move(node));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, reason);
}

// The first entry of that name wins. The getters hand out references into this list, so a body may
// use them only while the Args object lives and nothing is added to it.
const std::any& Args::find(std::string_view name) const {
    for (const auto& [n, v] : values_)
        if (n == name) return v;
    throw std::logic_error(fmt::format("argument {} is not declared", name));
}

// The cast matches the stored type exactly and throws std::bad_any_cast otherwise: asking text()
// for an OptionalText argument fails even when a string is present.
const std::string& Args::text(std::string_view name) const { return std::any_cast<const std::string&>(find(name)); }
const std::optional<std::string>& Args::optional_text(std::string_view name) const {
    return std::any_cast<const std::optional<std::string>&>(find(name));
}
const std::optional<json::Value>& Args::optional_value(std::string_view name) const {
    return std::any_cast<const std::optional<json::Value>&>(find(name));
}
std::uint32_t Args::u32(std::string_view name) const { return std::any_cast<std::uint32_t>(find(name)); }
std::uint64_t Args::u64(std::string_view name) const { return std::any_cast<std::uint64_t>(find(name)); }
const std::vector<std::string>& Args::text_list(std::string_view name) const {
    return std::any_cast<const std::vector<std::string>&>(find(name));
}

namespace {

// The member of the arguments object named `key`; of duplicates the last counts, as
// in any JSON value handed over whole. Arguments that are not an object have none.
const json::Node* lookup(const json::Node& args, std::string_view key) {
    if (args.kind() != json::Kind::Object) return nullptr;
    const json::Node* found = nullptr;
    for (const auto& m : args.members())
        if (m.key == key) found = &m.value;
    return found;
}

bool optional_kind(ArgKind k) { return k == ArgKind::OptionalText || k == ArgKind::OptionalValue; }

template <class T>
Result<std::any> read_as(const json::Node& n) {
    T value{};
    AMBREL_TRY(json::read_into(n, json::Context::value(), value));
    return std::any(std::move(value));
}

Result<std::any> read_arg(const ArgSpec& arg, const json::Node& n) {
    switch (arg.kind) {
        case ArgKind::Text: return read_as<std::string>(n);
        case ArgKind::OptionalText: return read_as<std::optional<std::string>>(n);
        case ArgKind::OptionalValue:
            // A JSON null becomes the same empty optional as a missing key, so the body cannot
            // tell the two apart.
            return std::any(n.is_null() ? std::optional<json::Value>() : std::optional<json::Value>(json::to_value(n)));
        case ArgKind::U32: return read_as<std::uint32_t>(n);
        case ArgKind::U64: return read_as<std::uint64_t>(n);
        case ArgKind::TextList: return read_as<std::vector<std::string>>(n);
        // The reader pointer is null by default, so a Record spec has to supply one, as record_arg
        // does.
        case ArgKind::Record: return arg.read_record(n);
    }
    return err("unknown argument kind");
}

// Called only for the two optional kinds. The empty value must have the type read_arg stores for
// that kind, or the getter's cast would throw for an omitted argument.
std::any absent_value(ArgKind k) {
    if (k == ArgKind::OptionalText) return std::optional<std::string>();
    return std::optional<json::Value>();
}

// Runs the body and turns whatever it gives, a throw included, into the one answer.
Reply run_body(const Command& cmd, const Args& args, const CallContext& ctx) {
    try {
        AMBREL_TRY_ASSIGN(const Answer r, cmd.body(args, ctx));
        // Kept inside the try so that a throw while writing the text is answered too. An error the
        // body returns, by contrast, goes out without the "failed unexpectedly" wording.
        return json::dump_compact(r);
    } catch (const std::exception& e) {
        return err("command {} failed unexpectedly: {}", cmd.name, e.what());
    } catch (...) {
        return err("command {} failed unexpectedly", cmd.name);
    }
}

void handle(const Command& cmd, CommandMessage& msg) {
    auto args = read_args(cmd, msg.payload);
    if (!args) {
        msg.answer(std::move(args).take_error());
        return;
    }
    const CallContext ctx{cmd.name, msg.app, msg.window};
    msg.answer(run_body(cmd, *args, ctx));
}

}  // namespace

Result<Args> read_args(const Command& cmd, const Payload& payload) {
    Args args;
    for (const ArgSpec& arg : cmd.args) {
        // Tested per argument, so a command that declares none accepts a bytes payload.
        if (!payload.value) {
            return err_text(invalid_args(
                arg.name, cmd.name,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd.name,
                            arg.name)));
        }
        // A payload that is not an object, such as [1], acts as one with no keys: optional
        // arguments come out empty and a required one fails. For command open without path the
        // text is: invalid args `path` for command `open`: command open missing required key path.
        const json::Node* n = lookup(*payload.value, arg.name);
        if (!n) {
            if (optional_kind(arg.kind)) {
                args.add(arg.name, absent_value(arg.kind));
                continue;
            }
            return err_text(
                invalid_args(arg.name, cmd.name, fmt::format("command {} missing required key {}", cmd.name, arg.name)));
        }
        auto value = read_arg(arg, *n);
        if (!value) return err_text(invalid_args(arg.name, cmd.name, value.error()));
        // Args keeps only a view of the name, so the command's spec must outlive it.
        args.add(arg.name, std::move(*value));
    }
    return args;
}

bool dispatch_command(CommandTable table, CommandMessage msg) {
    const Command* cmd = nullptr;
    for (const Command& c : table) {
        if (c.name == msg.name) {
            cmd = &c;
            break;
        }
    }
    if (!cmd) return false;
    if (cmd->mode == RunMode::Sync) {
        handle(*cmd, msg);
        return true;
    }
    // The table outlives every call (it is static in the program, and tests keep theirs
    // until the answers are in), so the task may keep a pointer to the entry.
    blocking_pool().spawn([cmd, m = std::move(msg)]() mutable { handle(*cmd, m); });
    // True means the message was taken, not that it is finished: the answer may still be on its
    // way from a pool thread.
    return true;
}

}  // namespace ambrel
