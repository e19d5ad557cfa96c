/*
 * Tests Guard and GuardStatus, which run a body, catch anything it throws and log it as one Error
 * line. Guard reports the outcome as a bool. GuardStatus returns the body's own Status, or an
 * error carrying the exception's message.
 */
#include "core/failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/log.h"

namespace core {
namespace {

TEST(Failure, GuardLogsWhatEscapesAndEndsThere) {
  // A thrown value that carries no message, such as the int 7, is logged as unknown failure.
  struct Case {
    const char* name;
    std::function<void()> body;
    bool ok;
    const char* line;
  } cases[] = {
      {"no failure", [] {}, true, nullptr},
      {"exception", [] { throw std::runtime_error("disk on fire"); }, false, "Error: disk on fire"},
      {"anything else", [] { throw 7; }, false, "Error: unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(Guard(c.body), c.ok);
    if (c.line) {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// A body that returns a status keeps its own result; a failure becomes an error, never success.
TEST(Failure, GuardStatusTurnsAFailureIntoAnError) {
  LogCapture log;
  EXPECT_TRUE(GuardStatus([]() -> Status { return {}; }));
  // An error the body returns itself is passed through unchanged and nothing is logged.
  auto own = GuardStatus([]() -> Status { return Fail("refused"); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "refused");
  EXPECT_TRUE(log.Lines().empty());

  // The exception's message becomes both the error text and the logged line.
  auto failed = GuardStatus([]() -> Status { throw std::out_of_range("index 9"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "index 9");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error: index 9"});
}

}  // namespace
}  // namespace core
