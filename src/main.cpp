// The process entry of the desktop client.
#include <cstdlib>
#include <string_view>

#include "shell/startup.h"

namespace ambrel {

void app_main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#if AMBREL_AUTOMATION
    // Development and CI builds: started by WebKitWebDriver with --automation, the
    // driver's session drives the window (the page's end-to-end tests).
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") {
            shell::Builder builder = make_builder();
            builder.automation(true);
            std::exit(run(std::move(builder)));
        }
    }
#endif
    std::exit(run());
}

}  // namespace ambrel

int main(int argc, char** argv) { ambrel::app_main(argc, argv); }
