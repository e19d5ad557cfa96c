/*
 * Starts the helper three times under one lock name. While the first holds the lock, the second
 * must exit with status 1 and the refusal message. Once the first is killed, a third must lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/x11/single_instance.h"
#include "support/process.h"

namespace {

TEST(X11SingleInstance, SecondIsRefusedUntilTheFirstEnds) {
  // The pid keeps the lock names of concurrent test runs apart.
  std::string name = "vostrel-x11-test-" + std::to_string(getpid());
  std::vector<std::string> argv{X11_INSTANCE_HELPER, name};
  {
    testsupport::Process first(argv);
    ASSERT_EQ(first.ReadLine(std::chrono::seconds(30)), "locked");

    auto second = testsupport::Run(argv, std::chrono::seconds(30));
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, ::testing::HasSubstr("Another instance of application is detected, exiting..."));
    first.Kill();
  }
  testsupport::Process third(argv);
  EXPECT_EQ(third.ReadLine(std::chrono::seconds(30)), "locked") << third.Stderr();
  std::filesystem::remove(platform::x11::LockPath(name));
}

}  // namespace
