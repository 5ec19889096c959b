/*
 * Sends one root command to the running daemon and turns the reply into printed text and an exit
 * status. The command travels under "cmd" and each argument under "arg." plus its name, which
 * keeps the two apart. A call without a reply is reported as a daemon that is not running.
 */
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "daemon/core/root_cli.h"
#include "platform/xpc/xpc.h"
#include "protocol/daemon_client.h"
#include "protocol/services.h"

namespace zuzudaz {
namespace {

constexpr char kNotRunning[] =
    "The Ziruvod Identity daemon is not running. Start it with: sudo launchctl bootstrap system "
    "/Library/LaunchDaemons/com.ziruvod.zuzudaz.plist";

}  // namespace

int32_t RootCLI::run(const std::string& command, const Dict& arguments) {
  if (getuid() != 0) {
    std::cout << "Run as root." << std::endl;
    return 1;
  }
  platform::xpc::StringMap request{{"cmd", command}};
  for (const auto& [name, value] : arguments) request["arg." + name] = value;
  // "secret=-" takes the application key from the first line of standard input, so that it need
  // not stand in the process list.
  auto secret = request.find("arg.secret");
  if (command == "configure" && secret != request.end() && secret->second == "-") {
    std::string line;
    std::getline(std::cin, line);
    // Input with CRLF line ends would otherwise leave a carriage return as part of the key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    secret->second = line;
  }

  std::optional<platform::xpc::StringMap> reply =
      protocol::DaemonClient::call(protocol::Services::cli, request, std::nullopt);
  if (!reply) {
    std::cout << kNotRunning << std::endl;
    return 1;
  }
  auto output = reply->find("output");
  if (output != reply->end() && !output->second.empty()) std::cout << output->second << std::endl;
  auto exit = reply->find("exit");
  // A reply without "exit" is read as empty text and so gives 1, not success.
  return exitStatus(exit == reply->end() ? std::string() : exit->second);
}

}  // namespace zuzudaz
