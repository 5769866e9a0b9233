/*
 * Creates a thread with the given stack reserve, runs the body on it and blocks until it ends, so
 * the record passed by address stays valid on the caller's stack.
 */
#include <windows.h>

#include <memory>
#include <system_error>

#include "platform/stack_thread.h"

namespace ambrel {

namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

DWORD WINAPI thread_main(LPVOID arg) {
    auto* start = static_cast<Start*>(arg);
    start->body();
    return 0;
}

}  // namespace

Status run_on_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
    Start start{name, std::move(body)};
    // The size is the stack's reserve, as the system reads it with this flag.
    HANDLE thread = ::CreateThread(nullptr, stack_bytes, thread_main, &start, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                   nullptr);
    // CreateThread reports failure with a null handle, not with INVALID_HANDLE_VALUE as some other
    // calls do.
    if (thread == nullptr) {
        return err_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category()).message());
    }
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return {};
}

}  // namespace ambrel
