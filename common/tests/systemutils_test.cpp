/*
 * Checks how the root directory is picked from QV_EXTERNAL_DIR and QV_INTERNAL_DIR, including the
 * exact lines printed to stdout, and how the systemd calls answer without a notify socket. The
 * fixture clears both variables and makes a scratch directory; each test then sets what it needs
 * and captures stdout around the call.
 */
#include "common/systemutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Scratch directories and the two variables, restored after each test.
class RootDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kwelrootXXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the pattern is a writable
    // array that is copied afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    unsetenv("QV_EXTERNAL_DIR");
    unsetenv("QV_INTERNAL_DIR");
  }
  void TearDown() override {
    unsetenv("QV_EXTERNAL_DIR");
    unsetenv("QV_INTERNAL_DIR");
    std::filesystem::remove_all(base_);
  }
  std::string base_;
};

TEST_F(RootDirectoryTest, NoVariablesGiveEmptyText) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(GetRootDirectoryFromEnv(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[QV_EXTERNAL_DIR]=[N/A]\n[QV_INTERNAL_DIR]=[N/A]\n");
  EXPECT_FALSE(IsExternalDirAvailable());
}

TEST_F(RootDirectoryTest, RejectedExternalFallsBackToInternal) {
  // This path is never created, so the external entry is reported, skipped, and followed by the
  // internal one.
  const std::string missing = base_ + "/missing";
  const std::string internal = base_ + "/internal";
  ASSERT_EQ(::mkdir(internal.c_str(), 0700), 0);
  setenv("QV_EXTERNAL_DIR", missing.c_str(), 1);
  setenv("QV_INTERNAL_DIR", internal.c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(GetRootDirectoryFromEnv(), internal);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[QV_EXTERNAL_DIR]=[" + missing + "]\n[QV_EXTERNAL_DIR]=[" + missing + "] does not exists - skip\n" +
                "[QV_INTERNAL_DIR]=[" + internal + "]\n[QV_INTERNAL_DIR]=[" + internal + "] exists - use it\n");
  EXPECT_FALSE(IsExternalDirAvailable());
}

TEST_F(RootDirectoryTest, FileIsNotADirectory) {
  const std::string file = base_ + "/file";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  setenv("QV_EXTERNAL_DIR", file.c_str(), 1);
  ::testing::internal::CaptureStdout();
  // The path exists but is a plain file, and with no internal directory set there is nothing to
  // fall back to.
  EXPECT_EQ(GetRootDirectoryFromEnv(), "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[QV_EXTERNAL_DIR]=[" + file + "] is not directory\n"), std::string::npos) << out;
}

TEST_F(RootDirectoryTest, ExternalDirectoryIsPreferred) {
  setenv("QV_EXTERNAL_DIR", base_.c_str(), 1);
  // "/" exists everywhere, so the internal entry would qualify too and only the preference
  // decides.
  setenv("QV_INTERNAL_DIR", "/", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(GetRootDirectoryFromEnv(), base_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsExternalDirAvailable());
}

TEST(SystemdTest, NotificationsFailOutsideSystemd) {
  // The variable is cleared because a test run inside a systemd service would inherit it.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifySystemdReady());
  EXPECT_FALSE(NotifySystemdWatchdog());
  EXPECT_FALSE(NotifySystemdStopping());
  EXPECT_EQ(IsParentInit(), ::getppid() == 1);
}

}  // namespace
