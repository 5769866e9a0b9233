// The binding commands: preview a binding code, bind this PC (registering it on first
// use), list its shop bindings, and unbind a shop. The device token of a registration
// goes to the credential store only; the page never sees it.
#include "app/commands_binding.h"

#include <string_view>

#include "app/commands.h"
#include "config/client_config.h"
#include "config/keldo_config.h"
#include "config/paths.h"
#include "core/text.h"
#include "keldo_api/device_calls.h"
#include "keldo_api/task_calls.h"
#include "logging/client_log.h"

namespace ambrel {

namespace {

namespace fs = std::filesystem;

struct Call {
    std::filesystem::path root;
    KeldoConfig config;
};

// Every body starts the same way: the data directory, then the device configuration
// built afresh from the environment and the stored identity.
// The stored identity is read here and only here, once per command: it is the one
// question the command asks the credential store.
Result<Call> begin_call() {
    AMBREL_TRY_ASSIGN(fs::path root, app_data_dir());
    KeldoConfig k = device_config(root);
    return Call{std::move(root), std::move(k)};
}

Result<Answer> answer(Result<json::Value> r) {
    AMBREL_TRY_ASSIGN(const json::Value v, std::move(r));
    return Answer(v);
}

bool is_bound(const KeldoConfig& k) { return is_bound_device_id(k.deviceId) && is_bound_device_token(k.deviceToken); }

bool is_token_rejection(std::string_view error) {
    return error.find("DEVICE_TOKEN_INVALID") != std::string_view::npos || error.find("40101") != std::string_view::npos;
}

const json::Value& member_or_null(const json::Value& v, const char* key) {
    static const json::Value null_value;
    const json::Value* m = json::member(v, key);
    return m ? *m : null_value;
}

std::string_view string_member(const json::Value& v, const char* key) {
    const std::string* s = json::string_member(v, key);
    return s ? std::string_view(*s) : std::string_view();
}

// The first binding whose bindingId is a non-negative JSON integer equal to `id`.
const json::Value* find_binding(const json::Value& data, std::uint64_t id) {
    const json::Value& items = member_or_null(data, "items");
    if (!items.is_array()) return nullptr;
    for (const auto& b : items) {
        const json::Value& bid = member_or_null(b, "bindingId");
        if (bid.is_number_unsigned() && bid.get<std::uint64_t>() == id) return &b;
        if (bid.is_number_integer() && !bid.is_number_unsigned() && bid.get<std::int64_t>() >= 0 &&
            static_cast<std::uint64_t>(bid.get<std::int64_t>()) == id)
            return &b;
    }
    return nullptr;
}

Result<Answer> preview_binding_code_blocking(const Args& args, const CallContext&) {
    AMBREL_TRY_ASSIGN(const Call call, begin_call());
    return answer(post_binding_preview(call.config, text::trim(args.text("bindingCode"))));
}

Result<Answer> list_device_bindings_blocking(const Args&, const CallContext&) {
    AMBREL_TRY_ASSIGN(const Call call, begin_call());
    return answer(get_device_bindings(call.config));
}

Result<Answer> confirm_binding_blocking(const Args& args, const CallContext&) {
    AMBREL_TRY_ASSIGN(const Call call, begin_call());
    const std::string_view code = text::trim(args.text("bindingCode"));

    if (is_bound(call.config)) {
        auto added = post_device_binding(call.config, code);
        if (added) return Answer(*added);
        // A token the platform no longer knows: register this PC afresh with the same code.
        if (!is_token_rejection(added.error())) return std::move(added).take_error();
    }

    const std::string_view name = text::trim(args.text("deviceName"));
    AMBREL_TRY_ASSIGN(json::Value data, post_device_bind(call.config, code, name));
    const std::string_view device_id = string_member(data, "deviceId");
    const std::string_view device_token = string_member(data, "deviceToken");
    if (device_id.empty() || device_token.empty()) return err_text("绑定响应缺少 deviceId 或 deviceToken");
    AMBREL_TRY_ASSIGN(const TokenStoreStep step, save_device_identity(call.root, device_id, name, device_token));
    // The binding holds for this run all the same (the token stays in memory); the
    // operator learns why it will be gone after a restart. Never the token itself.
    if (step.refused) {
        append_client_log(call.root,
                          fmt::format("凭据存储拒绝保存设备令牌，令牌仅在本次运行期间保留在内存中：{}", step.reason));
    }

    // The token stays in the credential store; the page gets everything else.
    if (data.is_object()) data.erase("deviceToken");
    return Answer(data);
}

Result<Answer> unbind_shop_blocking(const Args& args, const CallContext&) {
    AMBREL_TRY_ASSIGN(const Call call, begin_call());
    const std::uint64_t binding_id = args.u64("bindingId");

    AMBREL_TRY_ASSIGN(const json::Value bindings, get_device_bindings(call.config));
    const json::Value* binding = find_binding(bindings, binding_id);
    if (!binding) return err_text("未找到店铺绑定");

    AMBREL_TRY_ASSIGN(const json::Value tasks, get_device_tasks(call.config, 1, 20, "", "", ""));
    const json::Value& active = member_or_null(tasks, "activeTasks");
    if (active.is_array()) {
        for (const auto& task : active) {
            if (same_json_value(member_or_null(task, "appId"), member_or_null(*binding, "appId")) &&
                same_json_value(member_or_null(task, "sellerNick"), member_or_null(*binding, "sellerNick")))
                return err_text("该店铺有执行中的任务，请先停止任务");
        }
    }

    AMBREL_TRY_ASSIGN(const json::Value removed, delete_device_binding(call.config, binding_id));

    // A list that cannot be read counts as empty: the identity is then cleared.
    auto after = get_device_bindings(call.config);
    const json::Value remaining = after ? std::move(*after) : json::Value{{"items", json::Value::array()}};
    const json::Value& items = member_or_null(remaining, "items");
    if (!items.is_array() || !has_active_task(items)) (void)clear_device_identity(call.root);
    return Answer(removed);
}

}  // namespace

bool has_active_task(const json::Value& items) {
    if (!items.is_array()) return false;
    for (const auto& item : items) {
        const json::Value& status = member_or_null(item, "status");
        if (!status.is_string()) return true;
        const auto& s = status.get_ref<const std::string&>();
        if (s.size() != 6) continue;
        bool active = true;
        for (std::size_t i = 0; i < 6 && active; ++i) {
            const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
            active = c == "active"[i];
        }
        if (active) return true;
    }
    return false;
}

bool same_json_value(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_integer() != b.is_number_integer()) return false;
        if (!a.is_number_integer()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
        // One unsigned, one signed: equal only when the signed one is not negative.
        const json::Value& s = a.is_number_unsigned() ? b : a;
        const json::Value& u = a.is_number_unsigned() ? a : b;
        return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json_value(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

std::vector<Command> binding_commands() {
    return {
        {"preview_binding_code", RunMode::AsyncBlocking, {{"bindingCode", ArgKind::Text}}, preview_binding_code_blocking},
        {"confirm_binding",
         RunMode::AsyncBlocking,
         {{"bindingCode", ArgKind::Text}, {"deviceName", ArgKind::Text}},
         confirm_binding_blocking},
        {"list_device_bindings", RunMode::AsyncBlocking, {}, list_device_bindings_blocking},
        {"unbind_shop", RunMode::AsyncBlocking, {{"bindingId", ArgKind::U64}}, unbind_shop_blocking},
    };
}

}  // namespace ambrel
