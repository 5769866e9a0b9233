#pragma once
// What the application shell hands to commands with each call: the application
// and the window the call came from. The page never supplies these. The shell
// implements them; the headless command runner has stand-ins without a window.
// Every request answers the shell's error text when the shell refuses it.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "update/updater.h"

namespace ambrel {

class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual std::string label() const = 0;

    /// The same request as the window's own close control.
    virtual Status close() = 0;
    virtual Status minimize() = 0;
    virtual Status maximize() = 0;
    /// Back to the normal size from maximized.
    virtual Status unmaximize() = 0;
    virtual Result<bool> is_maximized() const = 0;
    /// Draws the operator's eye to the window (the informational kind: no activation).
    virtual Status request_user_attention() = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    /// The window labelled `label`, or null when there is none.
    virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;
    /// Ends the application with `code` once the current call has returned.
    virtual void exit(int code) = 0;
    /// A builder of the application's updater: the manifest's update settings, the
    /// running version and the installed executable. A host without one says so.
    virtual Result<update::UpdaterBuilder> updater_builder() {
        return err_text("updates are not available in this build");
    }
    /// Starts the application anew (its installed executable) once the current call has
    /// returned; a host without a restart does nothing.
    virtual void restart() {}
};

}  // namespace ambrel
