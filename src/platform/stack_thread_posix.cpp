/*
 * Runs one function to its end on a thread made with a chosen stack size, while the caller blocks
 * in the join. Because of that wait, the record with the name and body can live on the caller's
 * stack and be passed by plain address.
 */
#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/stack_thread.h"

namespace ambrel {

namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    auto* start = static_cast<Start*>(arg);
    // Linux limits names to 15 bytes; a longer one is cut rather than refused.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

Status run_on_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
    Start start{name, std::move(body)};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return err_text(std::strerror(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &start);
    pthread_attr_destroy(&attr);
    // The pthread calls return their error number instead of setting errno, so rc goes straight to
    // strerror.
    if (rc != 0) return err_text(std::strerror(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace ambrel
