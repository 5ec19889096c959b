// The `security` tool: reads, writes and removes rules of the rights database.
//
//   security authorizationdb read <right>     rule as an XML property list on standard output
//   security authorizationdb write <right>    rule as an XML property list on standard input
//   security authorizationdb remove <right>
//
// Every finished command ends with "YES (0)" or "NO (<status>)" on standard error; the exit
// status is 0 on success, 1 on failure and 2 on a usage error.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/authorization/rights_db.h"

namespace {

using platform::authorization::DbStatus;
using platform::authorization::Plist;
using platform::authorization::RightsDatabase;

// Rules are a few hundred bytes; anything this large is not one.
constexpr size_t kMaxRuleBytes = 1 << 20;

// Status numbers of the authorization engine.
constexpr int kInvalidSet = -60001;
constexpr int kDenied = -60005;
constexpr int kInternal = -60008;

int usage() {
  std::fputs(
      "usage: security authorizationdb read <right>\n"
      "       security authorizationdb write <right>   (rule as an XML property list on stdin)\n"
      "       security authorizationdb remove <right>\n",
      stderr);
  return 2;
}

int succeeded() {
  std::fflush(stdout);
  std::fputs("YES (0)\n", stderr);
  return 0;
}

int failed(const std::string& message, int status) {
  std::fprintf(stderr, "security: %s\nNO (%d)\n", message.c_str(), status);
  return 1;
}

int finish(DbStatus status, const std::string& error) {
  switch (status) {
    case DbStatus::Ok:
      return succeeded();
    case DbStatus::NotFound:
      return failed(error, kDenied);
    case DbStatus::InvalidName:
    case DbStatus::InvalidRule:
      return failed(error, kInvalidSet);
    case DbStatus::Failed:
      break;
  }
  return failed(error, kInternal);
}

// Reads standard input whole; nullopt when it is larger than a rule can be or cannot be read.
std::optional<std::string> readInput() {
  std::string data;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > kMaxRuleBytes) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "authorizationdb") return usage();
  std::string_view command = argv[2];
  std::string right = argv[3];
  RightsDatabase db;
  std::string error;

  if (command == "read") {
    Plist rule;
    DbStatus status = db.read(right, rule, &error);
    if (status != DbStatus::Ok) return finish(status, error);
    std::optional<std::string> xml = platform::authorization::toXml(rule.get());
    if (!xml) return failed("cannot serialize the rule of \"" + right + "\"", kInternal);
    std::fwrite(xml->data(), 1, xml->size(), stdout);
    return succeeded();
  }

  if (command != "write" && command != "remove") return usage();
  // The rights database decides who may do what: only root changes it.
  if (geteuid() != 0) return failed("only root can change the rights database", kDenied);
  if (command == "remove") return finish(db.remove(right, &error), error);

  std::optional<std::string> input = readInput();
  if (!input) {
    return failed("the rule for \"" + right + "\" on standard input is too large or unreadable",
                  kInvalidSet);
  }
  return finish(db.writeXml(right, *input, &error), error);
}
