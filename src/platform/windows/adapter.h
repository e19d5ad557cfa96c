#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capturing/capturing.h"

// The capture model on a Windows desktop: screens from the monitor enumeration, shareable
// top-level windows, pixels through GDI into DIB sections.
namespace platform::windows {

// Sets up the package once per process (per-monitor DPI awareness where the system offers it)
// and makes an adapter with its own thumbnail scratch bitmap. `args` is the command line, the
// program's path first; GetLink returns args[1].
std::shared_ptr<capturing::Adapter> NewAdapter(std::vector<std::string> args);

}  // namespace platform::windows
