/*
 * Turns random bytes from OpenSSL into alphanumeric identifiers.
 */
#include "rtclib/opt/id.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace rtclib::opt {

namespace {
constexpr char kAlphanum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kAlphanumLen = sizeof kAlphanum - 1;
}  // namespace

std::string NewID(size_t n) {
  std::vector<unsigned char> b(n);
  // With n zero nothing is drawn and the result is empty.
  if (n > 0 && RAND_bytes(b.data(), int(n)) != 1) {
    std::fputs("fatal: random source failed\n", stderr);
    std::abort();
  }
  std::string id(n, '0');
  // For example, byte 200 gives 200 % 62 = 14, the character 'e'.
  for (size_t i = 0; i < n; i++) id[i] = kAlphanum[b[i] % kAlphanumLen];
  return id;
}

}  // namespace rtclib::opt
