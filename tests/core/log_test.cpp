/*
 * Tests the process-wide Logger. ConfigureFile writes to a named file in the given program's
 * directory and drops the file's old content. Each line gets a date-time prefix. A file that
 * cannot be opened leaves output where it was. LogCapture gathers whole lines from several
 * threads.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace core {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Log, FileBesideProgramIsRecreatedAndLinesArePrefixed) {
  auto dir = std::filesystem::temp_directory_path() / ("vostrel-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "vostrel-screensharing.log";
  std::ofstream(file) << "old content\n";

  // The log goes to dir/vostrel-screensharing.log, the file filled with old content above.
  Logger::Get().ConfigureFile((dir / "program").string(), "vostrel-screensharing.log");
  Logf("hello {} {}", 42, "world");
  // The singleton is sent back to stderr before the file is read and its directory removed.
  Logger::Get().ToStderr();

  std::string text = slurp(file);
  EXPECT_EQ(text.find("old content"), std::string::npos);
  // One whole-text match checks the YYYY/MM/DD HH:MM:SS prefix and proves the old content is gone.
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello 42 world\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  std::filesystem::remove_all(dir);
}

TEST(Log, UnwritableFileLeavesOutputAlone) {
  LogCapture cap;
  Logger::Get().ConfigureFile("/nonexistent-dir/for/sure/program", "vostrel-screensharing.log");
  Log("still logged");
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"still logged"});
}

TEST(Log, LinesFromManyTasksStayWhole) {
  LogCapture cap;
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) Logf("task {} line {} {}", t, i, std::string(50, 'x'));
    });
  // Clearing the vector joins all four jthreads, so every one of the 4*200=800 lines is logged
  // before Lines is read.
  ts.clear();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 800u);
  std::regex whole(R"(^task \d line \d+ x{50}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace core
