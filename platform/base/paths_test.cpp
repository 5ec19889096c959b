/*
 * Checks path resolution inside a temporary root, then with the variables removed or set by hand.
 */
#include "platform/base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/support/temp_root.h"

namespace {

TEST(Paths, ResolveUnderTheSystemRoot) {
  testing_support::TempRoot root;
  EXPECT_EQ(platform::systemRoot(), root.root());
  EXPECT_EQ(platform::runDir(), root.runDir());
  EXPECT_EQ(platform::systemPath("/Library/Application Support/Ziruvod"),
            root.root() + "/Library/Application Support/Ziruvod");
}

TEST(Paths, DefaultsWithoutEnvironment) {
  testing_support::TempRoot root;
  unsetenv("ZIRUVOD_ROOT");
  // Has to go as well, because runDir prefers this variable to the root.
  unsetenv("ZIRUVOD_RUN_DIR");
  EXPECT_EQ(platform::systemRoot(), "/");
  EXPECT_EQ(platform::systemPath("/etc/pam.d/sudo_local"), "/etc/pam.d/sudo_local");
  EXPECT_EQ(platform::runDir(), "/var/run/ziruvod");
  // A relative root is never trusted.
  setenv("ZIRUVOD_ROOT", "relative/dir", 1);
  EXPECT_EQ(platform::systemRoot(), "/");
  setenv("ZIRUVOD_ROOT", "/sandbox/", 1);
  // The root loses its trailing slash before the join, which would otherwise give
  // "/sandbox//var/db/auth.db".
  EXPECT_EQ(platform::systemPath("/var/db/auth.db"), "/sandbox/var/db/auth.db");
  EXPECT_EQ(platform::runDir(), "/sandbox/var/run/ziruvod");
}

}  // namespace
