/*
 * Joins a logger's prefix and a message with one blank and hands the line to the process log.
 */
#include "rtclib/opt/logger.h"

#include "core/log.h"

namespace rtclib::opt {

void Logger::Write(std::string_view message) const {
  std::string line;
  line.reserve(Prefix.size() + 1 + message.size());
  line.append(Prefix).push_back(' ');
  line.append(message);
  core::Log(line);
}

}  // namespace rtclib::opt
