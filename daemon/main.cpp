#include "daemon/core/entry.h"

int main(int argc, char** argv) {
  return zuzudaz::zuzudazMain(argc, argv, zuzudaz::daemonStartupSteps());
}
