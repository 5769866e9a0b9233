#pragma once
// The two documents the configuration saver alternates between; a file the durability
// test finds after a kill must be one of them, byte for byte.

#include <string>

#include "config/client_config.h"

namespace ambrel::testing {

inline ClientConfig saver_config(int which) {
    ClientConfig c;
    c.settings.pollInterval = which == 0 ? 5 : 60;
    // Large enough that a kill often lands inside a write.
    c.settings.artifactsDir = std::string(which == 0 ? 40000 : 70000, which == 0 ? 'a' : 'b');
    c.device = {"dev_saver", std::string(20000, 'n'), "kdt_saver"};
    return c;
}

}  // namespace ambrel::testing
