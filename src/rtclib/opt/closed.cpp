/*
 * Decides whether an error only reports a gone connection, first by its kind and then by its text.
 */
#include "rtclib/opt/closed.h"

#include <string_view>

namespace rtclib::opt {

bool IsClosed(const core::Error& err) {
  if (err.Kind() == core::ErrorKind::Eof || err.Text() == "EOF") return true;
  static constexpr std::string_view kTexts[] = {"use of closed network connection",
                                                "connection reset by peer", "i/o timeout", "broken pipe"};
  // Substring matches, so messages wrapped with extra context still count.
  for (auto t : kTexts)
    if (err.Text().find(t) != std::string::npos) return true;
  return false;
}

}  // namespace rtclib::opt
