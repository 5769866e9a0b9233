// The process entry of the desktop client.
#include <cstdlib>

#include "shell/startup.h"

namespace ambrel {

void app_main() { std::exit(run()); }

}  // namespace ambrel

int main() { ambrel::app_main(); }
