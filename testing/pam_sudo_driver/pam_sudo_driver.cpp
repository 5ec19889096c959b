// A stand-in for `sudo`'s authentication, for the PAM module's tests: it runs one PAM transaction
// of the service "sudo" from a test's configuration directory, as `sudo` would.
//
//   pam_sudo_driver --confdir DIR [--user NAME] [--ruid UID] [--session] authenticate...
//     Starts the transaction (without a user when --user is missing), with --ruid first makes UID
//     the real uid while the effective uid stays root (what a set-uid `sudo` started by UID has),
//     with --session first leads a session of its own, prints "sid=<session id>" and waits for a
//     line on standard input (the test describes the session meanwhile, as the login window would),
//     calls pam_authenticate once per "authenticate" and prints "authenticate=<result>" for each,
//     then "threads=<threads of this process>" while the transaction is still open, then
//     "end=<pam_end result>". Messages of the conversation print as "message=<text>"; prompts
//     are refused. Standard error goes to standard output, so log lines come in order. With
//     --fail-exit it then exits 1 when an authentication did not succeed, as `sudo` does.
//   pam_sudo_driver --exec-as UID PROGRAM ARGS...
//     Drops every privilege to UID (and group UID) and runs PROGRAM, for a set-uid start.

#include <dirent.h>
#include <grp.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int converse(int count, const pam_message** messages, pam_response** responses, void*) {
  for (int i = 0; i < count; ++i) {
    int style = messages[i]->msg_style;
    if (style != PAM_TEXT_INFO && style != PAM_ERROR_MSG) return PAM_CONV_ERR;
  }
  for (int i = 0; i < count; ++i) std::printf("message=%s\n", messages[i]->msg);
  *responses =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  return *responses == nullptr ? PAM_BUF_ERR : PAM_SUCCESS;
}

int threads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int usage() {
  std::fprintf(stderr,
               "usage: pam_sudo_driver --confdir DIR [--user NAME] [--ruid UID] [--session] "
               "[--fail-exit] authenticate...\n"
               "       pam_sudo_driver --exec-as UID PROGRAM ARGS...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--exec-as") {
    auto id = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) return 3;
    execv(argv[3], argv + 3);
    return 127;
  }

  std::string confdir;
  const char* user = nullptr;
  long ruid = -1;
  int calls = 0;
  bool failExit = false;
  bool session = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--confdir" && i + 1 < argc) {
      confdir = argv[++i];
    } else if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (arg == "--ruid" && i + 1 < argc) {
      ruid = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--fail-exit") {
      failExit = true;
    } else if (arg == "--session") {
      session = true;
    } else if (arg == "authenticate") {
      ++calls;
    } else {
      return usage();
    }
  }
  if (confdir.empty()) return usage();
  dup2(STDOUT_FILENO, STDERR_FILENO);
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (session) {
    pid_t sid = setsid();
    std::printf("sid=%d\n", static_cast<int>(sid));
    if (sid < 0) return 3;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
  }
  if (ruid >= 0 && setreuid(static_cast<uid_t>(ruid), 0) != 0) return 3;

  pam_conv conversation{converse, nullptr};
  pam_handle_t* pamh = nullptr;
  int started = pam_start_confdir("sudo", user, &conversation, confdir.c_str(), &pamh);
  if (started != PAM_SUCCESS) {
    std::printf("start=%d\n", started);
    return 1;
  }
  bool failed = false;
  for (int i = 0; i < calls; ++i) {
    int result = pam_authenticate(pamh, 0);
    failed = failed || result != PAM_SUCCESS;
    std::printf("authenticate=%d\n", result);
  }
  std::printf("threads=%d\n", threads());
  std::printf("end=%d\n", pam_end(pamh, PAM_SUCCESS));
  return failExit && failed ? 1 : 0;
}
