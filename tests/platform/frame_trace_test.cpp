#include "platform/frame_trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

// The lines pipeline_bench reads: grab and wire with the picture's time, monotonic nanoseconds in
// order, and the picture's size and kind.
TEST(FrameTrace, LinesForTheBenchmark) {
  testsupport::TempDir dir;
  std::string path = dir.Path() + "/trace";
  {
    platform::FrameTrace t(path);
    ASSERT_TRUE(t.Active());
    t.Grab(40);
    t.Wire(40, 1234, true);
    t.Grab(80);
    t.Wire(80, 56, false);
  }
  std::istringstream in(testsupport::ReadFile(path));
  const struct {
    const char* kind;
    long long pts;
    long long bytes;  // wire lines only
    int key;
  } want[] = {{"grab", 40, 0, 0}, {"wire", 40, 1234, 1}, {"grab", 80, 0, 0}, {"wire", 80, 56, 0}};
  long long lastNs = 0;
  for (const auto& w : want) {
    SCOPED_TRACE(std::string(w.kind) + " " + std::to_string(w.pts));
    std::string kind;
    long long pts = 0, ns = 0, bytes = 0;
    int key = 0;
    ASSERT_TRUE(in >> kind >> pts >> ns);
    EXPECT_EQ(kind, w.kind);
    EXPECT_EQ(pts, w.pts);
    EXPECT_GE(ns, lastNs);
    lastNs = ns;
    if (kind == "wire") {
      ASSERT_TRUE(in >> bytes >> key);
      EXPECT_EQ(bytes, w.bytes);
      EXPECT_EQ(key, w.key);
    }
  }
  std::string rest;
  EXPECT_FALSE(in >> rest) << "one line per call";
}

TEST(FrameTrace, OffWithoutAFile) {
  testsupport::TempDir dir;
  for (std::string path : {std::string(), dir.Path() + "/missing/dir/trace"}) {
    platform::FrameTrace t(path);
    EXPECT_FALSE(t.Active()) << path;
    t.Grab(0);
    t.Wire(0, 1, true);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace
