#include "platform/base/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace platform {
namespace {

std::string statWith(const std::string& name, const std::string& start) {
  // pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime vsize ...
  return "1234 (" + name + ") S 1 1 1 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 " + start +
         " 1000 100";
}

TEST(ProcessStartTicks, ReadsField22WhateverTheCommandName) {
  struct Case {
    std::string stat;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {statWith("zuzudaz", "98765"), 98765},
      // The name may hold blanks and parentheses; only the last ")" ends it.
      {statWith("a) S 1 2 (b", "42"), 42},
      {statWith("x", "12a"), std::nullopt},
      {"1234 (x) S 1 2 3", std::nullopt},  // too few fields
      {"no parenthesis at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(startTicksOfStat(c.stat), c.expected) << c.stat;
}

TEST(ProcessStartTicks, OfThisProcessAndOfNone) {
  auto self = processStartTicks(getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(ticksPerSecond(), 0u);
  EXPECT_FALSE(processStartTicks(-1));
}

}  // namespace
}  // namespace platform
