#include <malloc.h>

#include "daemon/core/entry.h"
#include "daemon/core/start_environment.h"
#include "daemon/wiring.h"

int main(int argc, char** argv) {
  zuzudaz::endStartEnvironment();
  // Every pool thread would otherwise get an arena of its own, and what a burst of clients
  // allocated would stay spread over them: two arenas are plenty for the daemon's work.
  mallopt(M_ARENA_MAX, 2);
  zuzudaz::DaemonStartup steps;
  return zuzudaz::zuzudazMain(argc, argv, steps);
}
