/*
 * Tests the single-instance mutex across processes by running a helper program that takes a named
 * mutex. While the first holder lives, a second exits with code 1 and a message and never reports
 * the lock. Once the first ends, a third succeeds. A mutex this process may not open still counts
 * as another instance.
 */
#include "platform/windows/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/text.h"
#include "win.h"

#include <sddl.h>

namespace {

using namespace std::chrono_literals;

std::string uniqueName() {
  // Including the process id keeps concurrent test runs from sharing the mutex.
  return "vostrel-windows-test-" + std::to_string(GetCurrentProcessId());
}

TEST(WindowsSingleInstance, SecondIsRefusedUntilTheFirstEnds) {
  std::string name = uniqueName();
  {
    wintest::Helper first({"instance", name});
    ASSERT_EQ(first.ReadLine(30s), "locked") << first.Output();

    wintest::Helper second({"instance", name});
    EXPECT_EQ(second.Wait(30s), 1);
    EXPECT_THAT(second.Output(),
                ::testing::HasSubstr("Another instance of application is detected, exiting..."));
    EXPECT_THAT(second.Output(), ::testing::Not(::testing::HasSubstr("locked")));
  }
  // Leaving the block ended the first helper, so the name is free again.
  wintest::Helper third({"instance", name});
  EXPECT_EQ(third.ReadLine(30s), "locked") << third.Output();
}

// An instance of another user or elevation holds a mutex that this one may not open: still
// another instance.
TEST(WindowsSingleInstance, MutexWeMayNotOpenCountsAsAnotherInstance) {
  std::string name = uniqueName() + "-guarded";
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Everyone may only wait on it.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE held = CreateMutexW(&sa, FALSE, platform::windows::Wide(name).c_str());
  ASSERT_NE(held, nullptr);
  // The named mutex already exists, but with rights too narrow to open it.
  auto st = platform::windows::AcquireInstanceMutex(name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "another instance holds the mutex");
  // The handle is closed only after the check, so the mutex exists throughout.
  CloseHandle(held);
  LocalFree(sd);
}

}  // namespace
