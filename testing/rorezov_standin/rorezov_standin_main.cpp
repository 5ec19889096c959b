// rorezov-standin: runs the identity-service stand-in for manual runs of the daemon.
//
//   rorezov-standin [scenario.json]
//
// Prints the account URL and the CA certificate to trust, serves until SIGINT or SIGTERM, then
// prints every request that deviated from what the daemon must send (exit status 1 when any).

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "testing/rorezov_standin/rorezov_standin.h"

int main(int argc, char** argv) {
  using testing_support::RorezovStandin;
  platform::json::Json scenario = platform::json::Json::object();
  if (argc > 2) {
    std::cerr << "usage: rorezov-standin [scenario.json]\n";
    return 2;
  }
  if (argc == 2) {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = platform::json::parseObject(text.str());
    if (!in || !parsed) {
      std::cerr << "rorezov-standin: cannot read the scenario " << argv[1] << "\n";
      return 2;
    }
    scenario = *parsed;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  try {
    RorezovStandin standin(testing_support::scenarioOptions(scenario));
    testing_support::applyScenario(standin, scenario);
    std::cout << "URL: " << standin.accountURL() << "\n"
              << "CA: " << standin.caCertificate() << "\n"
              << std::flush;
    int received = 0;
    sigwait(&signals, &received);
    standin.stop();
    auto violations = standin.violations();
    std::cout << standin.requests().size() << " requests, " << violations.size() << " deviations\n";
    for (const auto& v : violations) std::cout << "  " << v << "\n";
    return violations.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "rorezov-standin: " << e.what() << "\n";
    return 2;
  }
}
