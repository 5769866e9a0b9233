#pragma once
// What the application shell hands to commands with each call: the application
// and the window the call came from. The page never supplies these. The shell
// implements them; the headless command runner has stand-ins without a window.

#include <memory>
#include <string>

namespace ambrel {

class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual std::string label() const = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
};

}  // namespace ambrel
