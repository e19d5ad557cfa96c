#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capturing/capturing.h"
#include "core/error.h"

// The capture model on an X11 desktop: screens from XRandR monitors, top-level windows from the
// window manager's client list (or the root's children), pixels through MIT-SHM and libyuv.
namespace platform::x11 {

// When the partial captures of a stream stop tracking damage: after `Busy` captures in a row that
// each had to scale most of the picture again, for the next `Captures` captures.
struct DamageRest {
  int Busy = 8;
  int Captures = 50;
};

struct Options {
  // The X display to open; empty means $DISPLAY.
  std::string Display;
  // Shared-memory transfers where the server offers them; off forces the plain XImage path.
  bool UseShm = true;
  // Keeps top-level windows redirected so that covered windows still preview their own content,
  // except while a stream captures and for `CaptureRest` after its last capture (redirected
  // windows cost the server a copy of every drawing).
  bool UseComposite = true;
  std::chrono::milliseconds CaptureRest{std::chrono::seconds(2)};
  // When a stream's captures leave damage tracking off while nearly everything changes.
  DamageRest Rest;
};

// Opens the display. `args` is the command line, the program's path first; GetLink returns
// args[1]. Fails with "DISPLAY is not set" or "Cannot open display \"NAME\"".
core::Result<std::shared_ptr<capturing::Adapter>> NewAdapter(std::vector<std::string> args,
                                                             Options opts = {});

}  // namespace platform::x11
