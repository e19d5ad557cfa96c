// Takes the single-instance lock named by its argument, says so, and holds it until killed.
#include <unistd.h>

#include <cstdio>

#include "platform/x11/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  platform::x11::SingleInstance(argv[1]);
  std::puts("locked");
  std::fflush(stdout);
  for (;;) pause();
}
