#pragma once

// The tables of agents the login window starts: the per-session agents (started as the person in
// each graphical session) and the login-window agents (started while the stock login shows).
//
// A table is a directory under the system root with one file per agent; the file's name is the
// agent's label, and files are read in name order. A file holds lines "key=value" (blank lines and
// lines starting with "#" skipped):
//   program=<absolute path of the executable, under the system root>
//   argument=<one argument>            (any number, in order; passed after the program name)
// for example, for a helper started with one argument:
//   program=/Applications/Helper.app/Contents/MacOS/Helper
//   argument=PROCESS_SESSION
// The directory and every file must be owned by root and writable by no one else, and never a
// link. The program must be a root-owned regular executable file that no one else can write,
// in directories up to the root that no one else can write either. An entry that breaks a rule is
// skipped with an error line; the others still run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::loginwindow {

inline constexpr std::string_view kSessionAgentsDir = "/etc/ziruvod/session-agents";
inline constexpr std::string_view kLoginWindowAgentsDir = "/etc/ziruvod/loginwindow-agents";

struct AgentSpec {
  std::string label;
  std::string program;  // resolved under the system root
  std::vector<std::string> arguments;
  bool operator==(const AgentSpec&) const = default;
};

// Reads the table at `tableDir` (a path such as kSessionAgentsDir, resolved under the system
// root). A missing directory is an empty table.
std::vector<AgentSpec> readAgentTable(std::string_view tableDir);

// Parses one entry; nullopt with `error` set when it breaks a rule of the format.
std::optional<AgentSpec> parseAgentEntry(std::string label, std::string_view text,
                                         std::string* error);

// The program may be started as root: see above. False with `error` set otherwise.
bool trustedProgram(const std::string& path, std::string* error);

}  // namespace platform::loginwindow
