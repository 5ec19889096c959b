#pragma once

#include <string>

namespace protocol {

// Who may use each of the daemon's services, and who the daemon itself must be.
struct Requirements {
  static const std::string& session();
  static const std::string& admin();
  static const std::string& overlay();
  static const std::string& cli();
  // The authorization agent host, which runs the plug-in.
  static const std::string& agent();
  // The daemon as every client pins it. The command line is the daemon's own program, so its
  // requirement is the same text.
  static const std::string& daemon();
};

}  // namespace protocol
