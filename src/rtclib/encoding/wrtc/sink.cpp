#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "rtclib/encoding/wrtc/wrtc.h"

namespace rtclib::encoding::wrtc {

namespace {

class fileSink : public WriteCloser {
 public:
  explicit fileSink(std::FILE* f) : f_(f) {}
  ~fileSink() override { (void)Close(); }

  core::Status Write(std::span<const uint8_t> b, size_t& n) override {
    n = 0;
    if (f_ == nullptr) return core::Fail("wrtc: file closed");
    n = std::fwrite(b.data(), 1, b.size(), f_);
    if (n < b.size()) return core::Fail(std::string("write: ") + std::strerror(errno));
    return {};
  }

  // Idempotent: the first call closes.
  core::Status Close() override {
    if (f_ == nullptr) return {};
    int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) return core::Fail(std::string("close: ") + std::strerror(errno));
    return {};
  }

 private:
  std::FILE* f_;
};

}  // namespace

core::Result<std::unique_ptr<WriteCloser>> CreateFile(const std::string& path) {
#if defined(_WIN32)
  std::FILE* f = _wfopen(std::filesystem::path(path).c_str(), L"wb");  // Windows paths are UTF-16
#else
  std::FILE* f = std::fopen(path.c_str(), "wb");
#endif
  if (f == nullptr) return core::Fail(std::string("open ") + path + ": " + std::strerror(errno));
  // Writes reach the file at each flush of the writer, whose buffer already batches them.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return std::unique_ptr<WriteCloser>(new fileSink(f));
}

}  // namespace rtclib::encoding::wrtc
