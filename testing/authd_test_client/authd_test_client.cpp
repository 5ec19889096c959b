// A client of the authorization engine for the end-to-end tests: a process of its own, so the
// engine sees its socket credentials and its executable.
//
//   authd_test_client copy <right> [<flags> [<times>]]  asks for the right (flags default 3), once
//                                                        or `times` times, each with a new
//                                                        authorization
//   authd_test_client hold                               makes an external form and keeps the
//                                                        authorization until standard input ends
//   authd_test_client import <right> [<flags>]           reads the form (hex) from standard input
//   authd_test_client session-copy <right> [<flags>]     leads a session of its own, prints its
//                                                        "sid", and asks for the right once a
//                                                        line comes on standard input
//   authd_test_client --ruid <uid> <command> …           first makes <uid> the real uid while the
//                                                        effective uid stays root, as a set-uid
//                                                        program started by <uid> runs
//
// Prints "key=value" lines: "status", "form", "import", and "item=<key> <flags> <hex>" for each
// value AuthorizationCopyInfo hands out after a granted right.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/authorization/authorization.h"

namespace {

std::string hex(const void* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

bool unhex(const std::string& text, AuthorizationExternalForm& form) {
  if (text.size() != 2 * sizeof form.bytes) return false;
  for (size_t i = 0; i < sizeof form.bytes; ++i) {
    form.bytes[i] = static_cast<char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

OSStatus copy(AuthorizationRef ref, const char* right, AuthorizationFlags flags) {
  AuthorizationItem item{right, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  OSStatus status = AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
  say("status=" + std::to_string(status));
  if (status != errAuthorizationSuccess) return status;
  AuthorizationItemSet* info = nullptr;
  if (AuthorizationCopyInfo(ref, nullptr, &info) == errAuthorizationSuccess) {
    for (uint32_t i = 0; i < info->count; ++i) {
      say(std::string("item=") + info->items[i].name + " " + std::to_string(info->items[i].flags) +
          " " + hex(info->items[i].value, info->items[i].valueLength));
    }
    AuthorizationFreeItemSet(info);
  }
  return status;
}

// "copy <right> [<flags> [<times>]]", each time with an authorization of its own, freed with its
// rights.
int copyWithNew(int argc, char** argv) {
  const int times = argc == 5 ? std::atoi(argv[4]) : 1;
  for (int i = 0; i < times; ++i) {
    AuthorizationRef ref = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, 0, &ref) != 0) return 2;
    copy(ref, argv[2], argc >= 4 ? static_cast<AuthorizationFlags>(std::atoi(argv[3])) : 3);
    AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--ruid") {
    if (setreuid(static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10)), 0) != 0) return 3;
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "copy" && argc >= 3 && argc <= 5) return copyWithNew(argc, argv);
  if (command == "session-copy" && (argc == 3 || argc == 4)) {
    // The test describes the session (as the login window would) before the request is made.
    pid_t sid = setsid();
    say("sid=" + std::to_string(sid));
    if (sid < 0) return 2;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
    return copyWithNew(argc, argv);
  }
  if (command == "hold" && argc == 2) {
    AuthorizationRef ref = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, 0, &ref) != 0) return 2;
    AuthorizationExternalForm form{};
    OSStatus status = AuthorizationMakeExternalForm(ref, &form);
    say("status=" + std::to_string(status));
    if (status == errAuthorizationSuccess) say("form=" + hex(form.bytes, sizeof form.bytes));
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
    return 0;
  }
  if (command == "import" && (argc == 3 || argc == 4)) {
    // The form is a secret: it comes on standard input, never on the command line.
    std::string text;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') text.push_back(c);
    AuthorizationExternalForm form{};
    if (!unhex(text, form)) return 2;
    AuthorizationRef ref = nullptr;
    OSStatus status = AuthorizationCreateFromExternalForm(&form, &ref);
    say("import=" + std::to_string(status));
    if (status != errAuthorizationSuccess) return 0;
    copy(ref, argv[2], argc == 4 ? static_cast<AuthorizationFlags>(std::atoi(argv[3])) : 3);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    return 0;
  }
  std::fprintf(stderr, "usage: authd_test_client copy|hold|import …\n");
  return 64;
}
