#include "platform/x11/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace platform::x11 {

namespace {
constexpr const char* anotherInstance = "another instance holds the lock";
}

std::string LockPath(std::string_view name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && *dir != '\0') return fmt::format("{}/{}.lock", dir, name);
  return fmt::format("/tmp/{}-{}.lock", name, getuid());
}

core::Status AcquireInstanceLock(std::string_view name) {
  std::string path = LockPath(name);
  // O_NOFOLLOW: in /tmp another user could plant a symlink to a file of ours.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return core::Fail(anotherInstance);
    return core::Fail(fmt::format("{}: {}", path, std::strerror(err)));
  }
  // The descriptor stays open: the kernel drops the lock when the process ends, however it ends.
  return {};
}

void SingleInstance(std::string_view name) {
  auto st = AcquireInstanceLock(name);
  if (st) return;
  if (st.error().Text() == anotherInstance) {
    core::Log("Another instance of application is detected, exiting...");
    std::exit(1);
  }
  core::Logf("Error: {}", st.error().Text());
}

}  // namespace platform::x11
