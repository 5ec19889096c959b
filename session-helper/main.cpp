// dudadoza: the session helper, started in each person's graphical session with the argument
// "PROCESS_SESSION". Any other first argument ends it at once, without a word.

#include <signal.h>

#include "session-helper/app_delegate.h"
#include "session-helper/wiring.h"

int main(int argc, char** argv) {
  if (!dudadoza::AppDelegate::launchArgumentsAccepted(argc, argv)) return 0;
  ::signal(SIGPIPE, SIG_IGN);
  return dudadoza::runSessionHelper();
}
