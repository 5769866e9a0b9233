// dev-platform: an in-memory task platform on loopback for running the client by hand.
// It speaks the platform's API under /api/v1/rpa: binding codes and their previews,
// device registration (issuing device tokens), shop bindings, a queue of sample publish
// tasks per device, claim, heartbeat, cancel, delete, result and artifacts, and the
// desktop update endpoint ("no update" unless an update is offered).
//
//   dev-platform [--port N] [--tasks-per-shop N] [--offer-update DIR]
//
// --offer-update DIR offers the update that scripts/make-update wrote into DIR (its
// release.json, read afresh on every request, and the package beside it); the package is
// served under /dev/updates/.
//
// The first line on standard output is the base URL (http://127.0.0.1:PORT); everything
// else goes to standard error. Nothing is stored: a restart forgets every device.
//
// Binding a shop queues its sample tasks (4 by default). Their product titles steer the
// development worker (app-shell/resources/worker.mjs), in this order for every shop: a
// plain title (the task succeeds), "slow" (runs a minute, to be stopped), "fail" (a
// FAILED result), "crash" (the worker exits without a result), then round again. Task
// ids count up from task_1 across the platform, so a fresh platform whose first binding
// is DEMO-TAOBAO hands out task_1 (succeeds) and task_2 (slow) first.
//
// Development routes, without a token (send the POSTs with a body, even an empty one:
// curl -d ''):
//   POST /dev/tasks/{taskId}/request-cancel   the next heartbeat of that task answers CANCEL
//   POST /dev/devices/{deviceId}/tasks        queues one more sample task for each bound
//        shop; a body {"kind": "success"|"slow"|"fail"|"crash"} chooses its kind
//   POST /dev/reports/fail-next               the next result posts (body {"count": N},
//        default 1) answer HTTP 503, as a platform that cannot take reports
//   GET  /dev/state                           bindings and tasks with their statuses, no tokens
//   GET  /dev/received[?taskId=ID]            every result report, artifact description,
//        cancel and heartbeat received, oldest first
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "build_settings.h"
#include "core/clock.h"
#include "core/json/value.h"
#include "core/text.h"

namespace {

using Json = ambrel::json::Value;

constexpr const char* kApi = "/api/v1/rpa";

struct Shop {
    std::string appId;
    std::string sellerNick;
    std::string shopName;
};

// Codes that always work; each binds its shop again for whoever uses it.
const std::map<std::string, Shop> kBindingCodes = {
    {"DEMO-TAOBAO", {"taobao", "演示淘宝店", "演示淘宝店（开发）"}},
    {"DEMO-PDD", {"pdd", "演示拼多多店", "演示拼多多店（开发）"}},
    {"DEMO-DOUYIN", {"douyin", "演示抖店", "演示抖店（开发）"}},
};

struct Binding {
    std::uint64_t id = 0;
    Shop shop;
    std::string status = "ACTIVE";
    std::string boundAt;
    std::uint64_t samples = 0;  // tasks of the round queued for it so far: picks the next kind
};

// What the development worker makes of a sample task: the word its product title carries.
struct SampleKind {
    const char* name;
    const char* title_suffix;
};
constexpr SampleKind kSampleKinds[] = {
    {"success", ""},
    {"slow", " slow（运行一分钟，可停止）"},
    {"fail", " fail（发布失败）"},
    {"crash", " crash（执行器崩溃）"},
};

struct Task {
    Json doc;  // as handed out on claim
    std::string status = "QUEUED";
    bool cancel_requested = false;
    std::string lastHeartbeatAt;
};

struct Device {
    std::string id;
    std::string name;
    std::string token;
    std::vector<Binding> bindings;
    std::deque<std::string> queue;  // task ids, oldest first
};

class Platform {
public:
    Platform(int tasks_per_shop, std::string update_dir)
        : tasks_per_shop_(tasks_per_shop), update_dir_(std::move(update_dir)) {}

    void install(httplib::Server& s) {
        auto route = [this](auto handler) {
            return [this, handler](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                (this->*handler)(req, res);
            };
        };
        const std::string api = kApi;
        s.Post(api + "/bindings/preview", route(&Platform::preview));
        s.Post(api + "/devices/bind", route(&Platform::register_device));
        s.Post(api + R"(/devices/([^/]+)/bindings)", route(&Platform::add_binding));
        s.Get(api + R"(/devices/([^/]+)/bindings)", route(&Platform::list_bindings));
        s.Delete(api + R"(/devices/([^/]+)/bindings/(\d+))", route(&Platform::remove_binding));
        s.Get(api + R"(/devices/([^/]+)/tasks)", route(&Platform::list_tasks));
        s.Post(api + R"(/devices/([^/]+)/tasks/claim)", route(&Platform::claim));
        s.Post(api + R"(/devices/([^/]+)/tasks/delete)", route(&Platform::delete_tasks));
        s.Post(api + R"(/publish-tasks/([^/]+)/heartbeat)", route(&Platform::heartbeat));
        s.Post(api + R"(/publish-tasks/([^/]+)/cancel)", route(&Platform::cancel));
        s.Post(api + R"(/publish-tasks/([^/]+)/result)", route(&Platform::result));
        s.Post(api + R"(/publish-tasks/([^/]+)/artifacts)", route(&Platform::artifacts));
        s.Get(api + "/desktop/updates", [this](const httplib::Request& req, httplib::Response& res) { offer(req, res); });
        s.Get(R"(/dev/updates/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { package(req, res); });
        s.Post(R"(/dev/tasks/([^/]+)/request-cancel)", route(&Platform::request_cancel));
        s.Post(R"(/dev/devices/([^/]+)/tasks)", route(&Platform::queue_more));
        s.Post("/dev/reports/fail-next", route(&Platform::fail_next_reports));
        s.Get("/dev/state", route(&Platform::state));
        s.Get("/dev/received", route(&Platform::received));
    }

private:
    using Req = httplib::Request;
    using Res = httplib::Response;

    static void reply(Res& res, const Json& data) {
        res.set_content(Json{{"code", 0}, {"message", "ok"}, {"data", data}}.dump(), "application/json");
    }
    static void fail(Res& res, int status, int code, const std::string& message) {
        res.status = status;
        res.set_content(Json{{"code", code}, {"message", message}}.dump(), "application/json");
    }
    static std::optional<Json> body_of(const Req& req, Res& res) {
        auto v = ambrel::json::parse_value(req.body);
        if (!v || !v->is_object()) {
            fail(res, 400, 40001, "BAD_REQUEST");
            return std::nullopt;
        }
        return std::move(*v);
    }
    static std::string text_member(const Json& v, const char* key) {
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    std::string new_token() {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string t = ambrel::build::kTokenPrefix;
        for (int i = 0; i < 32; ++i) t += kHex[random_() % 16];
        return t;
    }

    // The device whose token the request carries, when that token is the one of `device_id`
    // (or of the task's device when `device_id` is empty and `task_id` is given).
    Device* authorised(const Req& req, Res& res, const std::string& device_id) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        auto it = devices_.find(device_id);
        if (it == devices_.end() || auth.rfind(prefix, 0) != 0 || auth.substr(prefix.size()) != it->second.token) {
            fail(res, 401, 40101, "DEVICE_TOKEN_INVALID");
            return nullptr;
        }
        return &it->second;
    }

    Device* task_owner(const Req& req, Res& res, const std::string& task_id) {
        auto owner = task_device_.find(task_id);
        if (owner == task_device_.end()) {
            // Unknown tasks are judged by the token alone, so a wrong token still reads as such.
            for (auto& [id, d] : devices_)
                if (req.get_header_value("Authorization") == "Bearer " + d.token) {
                    fail(res, 404, 40404, "TASK_NOT_FOUND");
                    return nullptr;
                }
            fail(res, 401, 40101, "DEVICE_TOKEN_INVALID");
            return nullptr;
        }
        return authorised(req, res, owner->second);
    }

    static Json shop_json(const Shop& s) {
        return Json{{"appId", s.appId}, {"sellerNick", s.sellerNick}, {"shopName", s.shopName}};
    }
    static Json binding_json(const Binding& b) {
        Json j = shop_json(b.shop);
        j["bindingId"] = b.id;
        j["status"] = b.status;
        j["boundAt"] = b.boundAt;
        return j;
    }

    // `kind` none: each task takes the binding's next kind in turn.
    void queue_samples(Device& d, Binding& b, int count, const SampleKind* kind = nullptr) {
        const Shop& shop = b.shop;
        for (int i = 0; i < count; ++i) {
            const SampleKind& k = kind ? *kind : kSampleKinds[b.samples++ % std::size(kSampleKinds)];
            const std::uint64_t n = ++next_task_;
            const std::string id = "task_" + std::to_string(n);
            Json doc = {
                {"taskId", id},
                {"appId", shop.appId},
                {"sellerNick", shop.sellerNick},
                {"shopId", shop.appId + ":" + shop.sellerNick},
                {"productId", "prod_" + std::to_string(n)},
                {"attemptNo", 0},
                {"taskType", "PUBLISH"},
                {"createdAt", ambrel::iso_utc_now()},
                {"product",
                 {{"productId", "prod_" + std::to_string(n)},
                  {"title", "演示商品 " + std::to_string(n) + k.title_suffix},
                  {"price", "99.00"},
                  {"stock", 10},
                  {"images", Json::array()}}},
            };
            tasks_[id].doc = std::move(doc);
            task_device_[id] = d.id;
            d.queue.push_back(id);
        }
    }

    Binding& bind_shop(Device& d, const Shop& shop) {
        for (auto& b : d.bindings)
            if (b.shop.appId == shop.appId && b.shop.sellerNick == shop.sellerNick) {
                b.status = "ACTIVE";
                return b;
            }
        d.bindings.push_back(Binding{++next_binding_, shop, "ACTIVE", ambrel::iso_utc_now()});
        queue_samples(d, d.bindings.back(), tasks_per_shop_);
        return d.bindings.back();
    }

    const Shop* shop_of_code(const Json& body, Res& res) {
        auto it = kBindingCodes.find(text_member(body, "bindingCode"));
        if (it == kBindingCodes.end()) {
            fail(res, 200, 40002, "BINDING_CODE_INVALID");
            return nullptr;
        }
        return &it->second;
    }

    void preview(const Req& req, Res& res) {
        auto body = body_of(req, res);
        if (!body) return;
        if (const Shop* shop = shop_of_code(*body, res)) {
            Json data = shop_json(*shop);
            data["expiresAt"] = "2099-12-31T23:59:59.000Z";
            reply(res, data);
        }
    }

    void register_device(const Req& req, Res& res) {
        auto body = body_of(req, res);
        if (!body) return;
        const Shop* shop = shop_of_code(*body, res);
        if (!shop) return;
        Device d;
        d.id = "dev_" + std::to_string(++next_device_);
        d.name = text_member(*body, "deviceName");
        d.token = new_token();
        auto& stored = devices_[d.id] = std::move(d);
        const Binding& b = bind_shop(stored, *shop);
        reply(res, Json{{"deviceId", stored.id},
                        {"deviceToken", stored.token},
                        {"deviceName", stored.name},
                        {"binding", binding_json(b)}});
    }

    void add_binding(const Req& req, Res& res) {
        Device* d = authorised(req, res, req.matches[1]);
        if (!d) return;
        auto body = body_of(req, res);
        if (!body) return;
        if (const Shop* shop = shop_of_code(*body, res)) reply(res, binding_json(bind_shop(*d, *shop)));
    }

    void list_bindings(const Req& req, Res& res) {
        Device* d = authorised(req, res, req.matches[1]);
        if (!d) return;
        Json items = Json::array();
        for (const auto& b : d->bindings) items.push_back(binding_json(b));
        reply(res, Json{{"items", items}, {"total", items.size()}});
    }

    void remove_binding(const Req& req, Res& res) {
        Device* d = authorised(req, res, req.matches[1]);
        if (!d) return;
        const std::uint64_t id = std::stoull(req.matches[2]);
        for (auto it = d->bindings.begin(); it != d->bindings.end(); ++it) {
            if (it->id != id) continue;
            const Shop shop = it->shop;
            d->bindings.erase(it);
            // Queued tasks of the shop go with it; tasks already running stay visible.
            std::erase_if(d->queue, [&](const std::string& t) {
                const Json& doc = tasks_[t].doc;
                return doc["appId"] == shop.appId && doc["sellerNick"] == shop.sellerNick;
            });
            reply(res, Json{{"bindingId", id}, {"removed", true}});
            return;
        }
        fail(res, 200, 40403, "BINDING_NOT_FOUND");
    }

    Json task_json(const std::string& id) const {
        const Task& t = tasks_.at(id);
        Json j = t.doc;
        j["status"] = t.status;
        if (!t.lastHeartbeatAt.empty()) j["lastHeartbeatAt"] = t.lastHeartbeatAt;
        return j;
    }

    // One entry of what the platform was sent, for GET /dev/received.
    void note(const char* list, const std::string& task_id, Json entry) {
        entry["taskId"] = task_id;
        entry["receivedAt"] = ambrel::iso_utc_now();
        received_[list].push_back(std::move(entry));
    }

    void list_tasks(const Req& req, Res& res) {
        Device* d = authorised(req, res, req.matches[1]);
        if (!d) return;
        const auto param = [&](const char* k) { return req.has_param(k) ? req.get_param_value(k) : std::string(); };
        std::uint64_t page = 1, page_size = 20;
        try {
            if (!param("page").empty()) page = std::max<std::uint64_t>(1, std::stoull(param("page")));
            if (!param("pageSize").empty()) page_size = std::max<std::uint64_t>(1, std::stoull(param("pageSize")));
        } catch (...) {
            fail(res, 400, 40001, "BAD_REQUEST");
            return;
        }
        const std::string status = param("status"), app_id = param("appId"), seller = param("sellerNick");
        Json all = Json::array(), active = Json::array();
        for (const auto& [id, owner] : task_device_) {
            if (owner != d->id) continue;
            const Json t = task_json(id);
            if (t["status"] == "RUNNING") active.push_back(t);
            if (!status.empty() && t["status"] != status) continue;
            if (!app_id.empty() && t["appId"] != app_id) continue;
            if (!seller.empty() && t["sellerNick"] != seller) continue;
            all.push_back(t);
        }
        Json items = Json::array();
        for (std::uint64_t i = (page - 1) * page_size; i < all.size() && items.size() < page_size; ++i)
            items.push_back(all[i]);
        reply(res, Json{{"items", items}, {"total", all.size()}, {"page", page}, {"pageSize", page_size},
                        {"activeTasks", active}});
    }

    void claim(const Req& req, Res& res) {
        Device* d = authorised(req, res, req.matches[1]);
        if (!d) return;
        if (d->queue.empty()) {
            res.status = 204;
            return;
        }
        const std::string id = d->queue.front();
        d->queue.pop_front();
        Task& t = tasks_[id];
        t.status = "RUNNING";
        t.cancel_requested = false;
        t.doc["attemptNo"] = t.doc["attemptNo"].get<std::int64_t>() + 1;
        Json task = t.doc;
        task["status"] = t.status;
        reply(res, Json{{"task", task}});
    }

    void delete_tasks(const Req& req, Res& res) {
        Device* d = authorised(req, res, req.matches[1]);
        if (!d) return;
        auto body = body_of(req, res);
        if (!body) return;
        int deleted = 0;
        if (auto ids = body->find("taskIds"); ids != body->end() && ids->is_array()) {
            for (const auto& v : *ids) {
                if (!v.is_string()) continue;
                const std::string id = v.get<std::string>();
                auto owner = task_device_.find(id);
                if (owner == task_device_.end() || owner->second != d->id) continue;
                std::erase(d->queue, id);
                task_device_.erase(owner);
                tasks_.erase(id);
                ++deleted;
            }
        }
        reply(res, Json{{"deleted", deleted}});
    }

    void heartbeat(const Req& req, Res& res) {
        const std::string id = req.matches[1];
        if (!task_owner(req, res, id)) return;
        auto body = body_of(req, res);
        if (!body) return;
        Task& t = tasks_[id];
        t.lastHeartbeatAt = ambrel::iso_utc_now();
        const bool cancel = t.cancel_requested || t.status == "CANCELLED";
        const char* next = cancel ? "CANCEL" : "CONTINUE";
        note("heartbeats", id, Json{{"heartbeat", *body}, {"nextAction", next}});
        reply(res, Json{{"taskId", id}, {"nextAction", next}});
    }

    void cancel(const Req& req, Res& res) {
        const std::string id = req.matches[1];
        Device* d = task_owner(req, res, id);
        if (!d) return;
        std::erase(d->queue, id);
        tasks_[id].status = "CANCELLED";
        note("cancels", id, Json::object());
        reply(res, Json{{"taskId", id}, {"status", "CANCELLED"}});
    }

    void result(const Req& req, Res& res) {
        const std::string id = req.matches[1];
        if (!task_owner(req, res, id)) return;
        auto body = body_of(req, res);
        if (!body) return;
        if (failing_reports_ > 0) {
            --failing_reports_;
            note("reports", id, Json{{"httpStatus", 503}, {"report", *body}});
            fail(res, 503, 50301, "REPORT_STORE_UNAVAILABLE");
            return;
        }
        const std::string status = text_member(*body, "status");
        tasks_[id].status = status.empty() ? "FINISHED" : status;
        note("reports", id, Json{{"httpStatus", 200}, {"report", *body}});
        reply(res, Json{{"taskId", id}, {"status", "RECEIVED"}, {"accepted", true}});
    }

    void artifacts(const Req& req, Res& res) {
        const std::string id = req.matches[1];
        if (!task_owner(req, res, id)) return;
        auto body = body_of(req, res);
        if (!body) return;
        Json stored = Json::array();
        for (const char* k : {"eventsPath", "tracePath"})
            if (auto it = body->find(k); it != body->end() && it->is_string()) stored.push_back(*it);
        if (auto it = body->find("screenshotPaths"); it != body->end() && it->is_array())
            for (const auto& p : *it)
                if (p.is_string()) stored.push_back(p);
        Json headers = Json::object();
        for (const char* h : {"X-Keldo-Events-Path", "X-Keldo-Trace-Path"})
            if (req.has_header(h)) headers[h] = req.get_header_value(h);
        note("artifacts", id, Json{{"artifacts", *body}, {"headers", headers}});
        reply(res, Json{{"taskId", id}, {"accepted", true}, {"stored", stored}});
    }

    void request_cancel(const Req& req, Res& res) {
        auto it = tasks_.find(req.matches[1]);
        if (it == tasks_.end()) {
            fail(res, 404, 40404, "TASK_NOT_FOUND");
            return;
        }
        it->second.cancel_requested = true;
        reply(res, Json{{"taskId", it->first}, {"cancelRequested", true}});
    }

    // A development route's optional JSON object body: an empty body gives the empty object.
    static std::optional<Json> dev_body(const Req& req, Res& res) {
        if (ambrel::text::trim(req.body).empty()) return Json::object();
        return body_of(req, res);
    }

    void queue_more(const Req& req, Res& res) {
        auto it = devices_.find(req.matches[1]);
        if (it == devices_.end()) {
            fail(res, 404, 40405, "DEVICE_NOT_FOUND");
            return;
        }
        auto body = dev_body(req, res);
        if (!body) return;
        const SampleKind* kind = nullptr;
        if (body->contains("kind")) {
            const std::string name = text_member(*body, "kind");
            for (const auto& k : kSampleKinds)
                if (name == k.name) kind = &k;
            if (!kind) {
                fail(res, 400, 40003, "UNKNOWN_SAMPLE_KIND");
                return;
            }
        }
        for (auto& b : it->second.bindings) queue_samples(it->second, b, 1, kind);
        reply(res, Json{{"queued", it->second.queue.size()}});
    }

    void fail_next_reports(const Req& req, Res& res) {
        auto body = dev_body(req, res);
        if (!body) return;
        std::int64_t count = 1;
        if (auto c = body->find("count"); c != body->end()) {
            if (!c->is_number_integer() || c->get<std::int64_t>() < 0) {
                fail(res, 400, 40001, "BAD_REQUEST");
                return;
            }
            count = c->get<std::int64_t>();
        }
        failing_reports_ = count;
        reply(res, Json{{"failingReports", failing_reports_}});
    }

    void received(const Req& req, Res& res) {
        const std::string task = req.has_param("taskId") ? req.get_param_value("taskId") : std::string();
        Json out = Json::object();
        for (const char* list : {"artifacts", "cancels", "heartbeats", "reports"}) {
            Json items = Json::array();
            for (const auto& e : received_[list])
                if (task.empty() || e["taskId"] == task) items.push_back(e);
            out[list] = std::move(items);
        }
        reply(res, out);
    }

    void state(const Req&, Res& res) {
        Json devices = Json::array();
        for (const auto& [id, d] : devices_) {
            Json bindings = Json::array(), tasks = Json::array();
            for (const auto& b : d.bindings) bindings.push_back(binding_json(b));
            for (const auto& [tid, owner] : task_device_)
                if (owner == id) tasks.push_back(task_json(tid));
            devices.push_back(Json{{"deviceId", id}, {"deviceName", d.name}, {"bindings", bindings},
                                   {"queued", d.queue.size()}, {"tasks", tasks}});
        }
        Json codes = Json::array();
        for (const auto& [code, shop] : kBindingCodes) codes.push_back(Json{{"bindingCode", code}, {"shop", shop_json(shop)}});
        reply(res, Json{{"bindingCodes", codes}, {"devices", devices}});
    }

    // The offered update: release.json of the update folder, or none.
    std::optional<Json> release() const {
        if (update_dir_.empty()) return std::nullopt;
        std::ifstream in(update_dir_ + "/release.json", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto v = ambrel::json::parse_value(text);
        if (!in.good() && text.empty()) return std::nullopt;
        if (!v || !v->is_object()) return std::nullopt;
        return *v;
    }

    // The update endpoint: the release with each platform's file turned into its address.
    void offer(const Req& req, Res& res) const {
        auto r = release();
        if (!r) {
            res.status = 204;
            return;
        }
        const std::string base = "http://" + req.get_header_value("Host");
        Json reply = {{"version", r->value("version", "")}, {"notes", r->value("notes", "")},
                      {"pub_date", r->value("pub_date", "")}, {"platforms", Json::object()}};
        const Json platforms = r->value("platforms", Json::object());
        for (const auto& [target, entry] : platforms.items()) {
            reply["platforms"][target] = {{"url", base + "/dev/updates/" + entry.value("file", "")},
                                          {"signature", entry.value("signature", "")}};
        }
        res.set_header("X-Rpa-Mandatory", r->value("mandatory", false) ? "true" : "false");
        res.set_content(reply.dump(), "application/json");
    }

    // A package of the offered release; only the files release.json names are served.
    void package(const Req& req, Res& res) const {
        auto r = release();
        const std::string name = req.matches[1];
        bool listed = false;
        if (r) {
            const Json platforms = r->value("platforms", Json::object());
            for (const auto& [target, entry] : platforms.items()) listed = listed || entry.value("file", "") == name;
        }
        std::ifstream in(update_dir_ + "/" + name, std::ios::binary);
        if (!listed || !in) {
            res.status = 404;
            return;
        }
        res.set_content(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                        "application/octet-stream");
    }

    std::mutex mutex_;  // the handlers run on the server's worker threads
    int tasks_per_shop_;
    std::string update_dir_;
    std::mt19937_64 random_{std::random_device{}()};
    std::uint64_t next_device_ = 0, next_binding_ = 0, next_task_ = 0;
    std::map<std::string, Device> devices_;
    std::map<std::string, Task> tasks_;
    std::map<std::string, std::string> task_device_;  // task id -> device id
    std::map<std::string, std::vector<Json>> received_;  // list name -> entries, oldest first
    std::int64_t failing_reports_ = 0;  // result posts still to refuse
};

int usage(const std::string& why) {
    std::cerr << "dev-platform: " << why
              << "\nusage: dev-platform [--port N] [--tasks-per-shop N] [--offer-update DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, tasks_per_shop = static_cast<int>(std::size(kSampleKinds));
    std::string update_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        try {
            if (a == "--port" && i + 1 < argc) port = std::stoi(argv[++i]);
            else if (a == "--tasks-per-shop" && i + 1 < argc) tasks_per_shop = std::stoi(argv[++i]);
            else if (a == "--offer-update" && i + 1 < argc) update_dir = argv[++i];
            else return usage("unknown argument " + a);
        } catch (...) {
            return usage("not a number after " + a);
        }
    }
    if (port < 0 || port > 65535 || tasks_per_shop < 0) return usage("value out of range");

    // Stop cleanly on Ctrl-C and on the run script's kill: the signals wait for a thread of
    // their own, since the server cannot be stopped from inside a signal handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    Platform platform(tasks_per_shop, update_dir);
    platform.install(server);
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::cerr << "[dev-platform] " << req.method << " " << req.path << " -> " << res.status << std::endl;
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "dev-platform: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "http://127.0.0.1:" << bound << std::endl;
    std::cerr << "dev-platform: binding codes";
    for (const auto& [code, shop] : kBindingCodes) std::cerr << " " << code;
    std::cerr << std::endl;

    std::atomic<bool> signalled{false};
    std::thread stopper([&server, &signalled, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        signalled = true;
        server.stop();
    });
    server.listen_after_bind();
    // The server may also have ended on its own; wake the stopper so it can be joined.
    if (!signalled) kill(getpid(), SIGTERM);
    stopper.join();
    return 0;
}
