// What `swarmnet --version` reports: the version, how this binary was built and
// the device a run would use.
#pragma once

#include <string>

// Three lines, each ended by a line feed.
std::string version_report();
