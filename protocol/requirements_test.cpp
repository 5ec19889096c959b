/*
 * Compares each requirement with its full text, written out rather than built from shared pieces,
 * so a changed team, identifier or space fails here.
 */
#include "protocol/requirements.h"

#include <gtest/gtest.h>

namespace {

TEST(Requirements, ExactTexts) {
  EXPECT_EQ(protocol::Requirements::session(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.dudadoza\"");
  EXPECT_EQ(protocol::Requirements::admin(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.diruzivaz\"");
  EXPECT_EQ(protocol::Requirements::overlay(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.duzevizuvu\"");
  EXPECT_EQ(protocol::Requirements::cli(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.zuzudaz\"");
  // Both names must give one text, since the command line is the daemon's program.
  EXPECT_EQ(protocol::Requirements::daemon(), protocol::Requirements::cli());
  // The parentheses matter: "and" binds tighter than "or", so without them "anchor apple" would
  // cover the first identifier only.
  EXPECT_EQ(protocol::Requirements::agent(),
            "anchor apple and (identifier \"com.apple.SecurityAgentHelper.arm64\" or identifier "
            "\"com.apple.SecurityAgentHelper.x86_64\" or identifier \"com.apple.SecurityAgent\")");
}

}  // namespace
