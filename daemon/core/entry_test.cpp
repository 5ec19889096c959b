#include "daemon/core/entry.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

using zuzudaz::Dict;
using zuzudaz::Invocation;

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> args{"/usr/local/bin/zuzudaz"};
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    if (end > pos) args.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

TEST(Invocation, FirstMatchingRuleDecides) {
  using K = Invocation::Kind;
  struct Case {
    std::string line;
    K kind;
    std::string command;
    Dict arguments;
  } cases[] = {
      {"", K::Daemon, "", {}},
      {"-v", K::Daemon, "", {}},
      {"--status", K::Command, "status", {}},
      {"--configure url=x --status", K::Command, "status", {}},
      {"--check-offline alice", K::Usage, "", {}},
      {"--check-offline alice 123456 extra", K::Usage, "", {}},
      {"--check-offline alice 123456 --configure a=b", K::Usage, "", {}},
      {"--check-offline alice 123456",
       K::Command,
       "checkOffline",
       {{"user", "alice"}, {"code", "123456"}}},
      {"--configure --check-offline alice 12",
       K::Command,
       "checkOffline",
       {{"user", "alice"}, {"code", "12"}}},
      {"--configure a=1 a=2", K::Command, "configure", {{"a", "2"}}},
      {"--configure", K::Command, "configure", {}},
      {"--configure plain words", K::Command, "configure", {}},
      {"x=1 --configure", K::Command, "configure", {{"x", "1"}}},
      {"--status=x", K::Daemon, "", {}},
  };
  for (const auto& c : cases) {
    Invocation got = zuzudaz::parseInvocation(split(c.line));
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.command, c.command) << c.line;
    EXPECT_EQ(got.arguments, c.arguments) << c.line;
  }
}

TEST(Invocation, ConfigurePairs) {
  struct Case {
    std::string element;
    Dict pairs;
  } cases[] = {
      {"url=a=b", {{"url", "a=b"}}},
      {"mode=", {{"mode", ""}}},
      {"=mode=x", {{"mode", "x"}}},
      {"--status=x", {{"--status", "x"}}},
      {"==", {}},
      {"=", {}},
      {"=mode", {{"mode", ""}}},
      {"k==v", {{"k", "=v"}}},
      {"--configure", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zuzudaz::configurePairs({"zuzudaz", c.element}), c.pairs) << c.element;
  }
  // The program path itself is never read as a pair.
  EXPECT_EQ(zuzudaz::configurePairs({"a=b"}), Dict{});
}

TEST(Startup, RunsStepsInOrderAndLogsFirst) {
  platform::log::Capture capture;
  std::vector<std::string> calls;
  auto step = [&](const char* name) {
    return [&calls, name, &capture] {
      if (calls.empty()) {
        // Nothing runs before the start line.
        EXPECT_TRUE(
            capture.has(platform::log::Level::Info, "Ziruvod Identity daemon starting", "daemon"));
      }
      calls.push_back(name);
    };
  };
  zuzudaz::StartupSteps steps{
      step("load"),
      step("legacy"),
      [&] {
        calls.push_back("config");
        return std::optional<zuzudaz::AppConfig>();
      },
      [&](const std::optional<zuzudaz::AppConfig>& config) {
        calls.push_back(config ? "apply(config)" : "apply(none)");
      },
      step("assets"),
      step("audit"),
      step("xpc"),
      step("park"),
  };
  zuzudaz::startDaemon(steps);
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "legacy", "config", "apply(none)", "assets",
                                             "audit", "xpc", "park"}));
  EXPECT_EQ(capture.lines().front().message, "Ziruvod Identity daemon starting");
}

}  // namespace
