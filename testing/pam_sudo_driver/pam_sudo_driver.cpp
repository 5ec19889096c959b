// A stand-in for `sudo`'s authentication, for the PAM module's tests: it runs one PAM transaction
// of the service "sudo" from a test's configuration directory, as `sudo` would.
//
//   pam_sudo_driver --confdir DIR [--user NAME] [--ruid UID] [--session] [--password TEXT]
//                   (--tries N | [--fail-exit] authenticate...)
//     Starts the transaction (without a user when --user is missing), with --ruid first makes UID
//     the real uid while the effective uid stays root (what a set-uid `sudo` started by UID has),
//     with --session first leads a session of its own, prints "sid=<session id>" and waits for a
//     line on standard input (the test describes the session meanwhile, as the login window would).
//     With --tries it authenticates as `sudo` does: it names the invoking user (the real uid's
//     account) and the terminal on standard input, if any, to PAM, then tries up to N times on
//     the one handle. A try refused as a wrong password is followed by "Sorry, try again." and the
//     next try, the last one by "sudo: N incorrect password attempts"; any other failure ends the
//     tries at once. It exits 1 when not authenticated.
//     Otherwise it calls pam_authenticate once per "authenticate" and, with --fail-exit, exits 1
//     when one did not succeed.
//     Each try prints "authenticate=<result>"; then come "threads=<threads of this process>" while
//     the transaction is still open, and "end=<pam_end result>". Messages of the conversation
//     print as "message=<text>", prompts as "prompt=<text>": a hidden prompt is answered with the
//     --password text, as typed at `sudo`'s prompt; any other prompt, or one without --password,
//     is refused. Standard error goes to standard output, so log lines come in order.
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

#include "platform/directory/directory_node.h"

namespace {

// What the person types at a password prompt; none when nobody types.
struct Typing {
  const char* password = nullptr;
};

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const auto* typing = static_cast<const Typing*>(data);
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  for (int i = 0; i < count; ++i) {
    int style = messages[i]->msg_style;
    if (style == PAM_TEXT_INFO || style == PAM_ERROR_MSG) continue;
    std::printf("prompt=%s\n", messages[i]->msg);
    if (style != PAM_PROMPT_ECHO_OFF || typing->password == nullptr) return PAM_CONV_ERR;
  }
  auto* answers =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      answers[i].resp = strdup(typing->password);
      if (answers[i].resp == nullptr) {
        for (int j = 0; j < i; ++j) std::free(answers[j].resp);
        std::free(answers);
        return PAM_BUF_ERR;
      }
    } else {
      std::printf("message=%s\n", messages[i]->msg);
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// The failures `sudo` takes for a wrong password, and tries again after; any other ends it.
bool wrongPassword(int result) {
  return result == PAM_AUTH_ERR || result == PAM_AUTHINFO_UNAVAIL || result == PAM_MAXTRIES ||
         result == PAM_PERM_DENIED;
}

// What `sudo` tells PAM before authenticating: who runs it, and from which terminal.
bool nameTheInvoker(pam_handle_t* pamh) {
  auto invoker = platform::directory::LocalDirectoryNode().getpwuid(getuid());
  if (!invoker) {
    std::printf("sudo: you do not exist in the passwd database\n");
    return false;
  }
  if (pam_set_item(pamh, PAM_RUSER, invoker->name.c_str()) != PAM_SUCCESS) return false;
  if (isatty(STDIN_FILENO) == 1) {
    const char* tty = ttyname(STDIN_FILENO);
    if (tty != nullptr && pam_set_item(pamh, PAM_TTY, tty) != PAM_SUCCESS) return false;
  }
  return true;
}

// The tries of one `sudo`: true when one succeeded.
bool triesAsSudo(pam_handle_t* pamh, int tries) {
  if (!nameTheInvoker(pamh)) return false;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    int result = pam_authenticate(pamh, 0);
    std::printf("authenticate=%d\n", result);
    if (result == PAM_SUCCESS) return true;
    if (!wrongPassword(result)) return false;
    if (attempt < tries) std::printf("Sorry, try again.\n");
  }
  std::printf("sudo: %d incorrect password attempt%s\n", tries, tries == 1 ? "" : "s");
  return false;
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
               "[--password TEXT] (--tries N | [--fail-exit] authenticate...)\n"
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
  int tries = 0;
  Typing typing;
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
    } else if (arg == "--tries" && i + 1 < argc) {
      tries = std::atoi(argv[++i]);
      if (tries < 1) return usage();
    } else if (arg == "--password" && i + 1 < argc) {
      typing.password = argv[++i];
    } else if (arg == "--session") {
      session = true;
    } else if (arg == "authenticate") {
      ++calls;
    } else {
      return usage();
    }
  }
  if (confdir.empty() || (tries > 0 && (calls > 0 || failExit))) return usage();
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

  pam_conv conversation{converse, &typing};
  pam_handle_t* pamh = nullptr;
  int started = pam_start_confdir("sudo", user, &conversation, confdir.c_str(), &pamh);
  if (started != PAM_SUCCESS) {
    std::printf("start=%d\n", started);
    return 1;
  }
  bool failed = false;
  if (tries > 0) {
    failed = !triesAsSudo(pamh, tries);
  } else {
    for (int i = 0; i < calls; ++i) {
      int result = pam_authenticate(pamh, 0);
      failed = failed || result != PAM_SUCCESS;
      std::printf("authenticate=%d\n", result);
    }
  }
  std::printf("threads=%d\n", threads());
  std::printf("end=%d\n", pam_end(pamh, PAM_SUCCESS));
  return (tries > 0 || failExit) && failed ? 1 : 0;
}
