/*
 * Compares five code requirement strings with their full expected text, so that even a
 * one-character change to an anchor, team or identifier fails here.
 */
#include "daemon/broker/requirements.h"

#include <gtest/gtest.h>

namespace {

TEST(Requirements, ExactTexts) {
  EXPECT_EQ(zuzudaz::Requirements::session(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.dudadoza\"");
  EXPECT_EQ(zuzudaz::Requirements::admin(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.diruzivaz\"");
  EXPECT_EQ(zuzudaz::Requirements::overlay(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.duzevizuvu\"");
  EXPECT_EQ(zuzudaz::Requirements::cli(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.zuzudaz\"");
  // Unlike the four above, this requirement names no team and accepts three identifiers. The
  // parentheses matter: "and" binds tighter than "or", so without them "anchor apple" would cover
  // only the first identifier.
  EXPECT_EQ(zuzudaz::Requirements::agent(),
            "anchor apple and (identifier \"com.apple.SecurityAgentHelper.arm64\" or identifier "
            "\"com.apple.SecurityAgentHelper.x86_64\" or identifier \"com.apple.SecurityAgent\")");
}

}  // namespace
