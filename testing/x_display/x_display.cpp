/*
 * Creates the cookie that guards a virtual X display, lets chosen users read it, runs the server
 * and starts window programs against it. writeDisplayCookie comes first; letReadDisplayCookie then
 * adds one user at a time to the file's access list. The same path goes to Xvfb through
 * VirtualDisplay and to a client through xInput, and the two must hold the same cookie for the
 * client to be admitted.
 */
#include "testing/x_display/x_display.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/base/random.h"

extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr size_t kCookieBytes = 16;

bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// The access-list entry of `uid`, made when there is none.
bool userEntry(acl_t* acl, uid_t uid, acl_entry_t* found) {
  acl_entry_t entry;
  // acl_get_entry gives 1 for an entry, 0 at the end and -1 on error, so an error ends the search
  // just as the end does.
  for (int at = acl_get_entry(*acl, ACL_FIRST_ENTRY, &entry); at == 1;
       at = acl_get_entry(*acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
    const bool same = qualifier != nullptr && *qualifier == uid;
    acl_free(qualifier);
    if (same) {
      *found = entry;
      return true;
    }
  }
  // Creating an entry may move the list in memory, which is why the caller's handle is passed by
  // pointer and may change here.
  return acl_create_entry(acl, found) == 0 && acl_set_tag_type(*found, ACL_USER) == 0 &&
         acl_set_qualifier(*found, &uid) == 0;
}

}  // namespace

bool writeDisplayCookie(const std::string& file, std::string* error) {
  // O_EXCL makes the open fail when the name exists in any form, a dangling link included.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error, file + ": " + std::strerror(errno));
  // 0600 whatever the umask.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return fail(error, file + ": " + std::strerror(errno));
  }
  // The Xauth record only borrows these two strings' buffers, so both must live until XauWriteAuth
  // has returned.
  std::string cookie = platform::Random::system().bytes(kCookieBytes);
  std::string name = kCookieName;
  // Any address and any display number: the number is known only once the server runs.
  Xauth entry{};
  entry.family = FamilyWild;
  entry.name_length = static_cast<unsigned short>(name.size());
  entry.name = name.data();
  entry.data_length = static_cast<unsigned short>(cookie.size());
  entry.data = cookie.data();
  FILE* out = ::fdopen(fd, "w");
  if (out == nullptr) {
    ::close(fd);
    return fail(error, file + ": " + std::strerror(errno));
  }
  // Five fields, each with a two-byte length or value: family 2, empty address 2, empty number 2,
  // name 2 + 18, cookie 2 + 16, 44 bytes in all.
  const bool written = XauWriteAuth(out, &entry) == 1;
  // Output is buffered, so a full disk may show only at fclose, which also closes fd. It runs even
  // after a failed write.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    ::unlink(file.c_str());
    return fail(error, file + ": the cookie could not be written");
  }
  return true;
}

bool letReadDisplayCookie(const std::string& file, uid_t uid, std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the fstat check
  // then turns it away.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(error, file + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return fail(error, file + ": not a cookie file of this user's own");
  }
  acl_t acl = acl_get_fd(fd);
  acl_entry_t entry;
  acl_permset_t permissions;
  // The chain stops at the first failure and acl_set_fd comes last, so the file changes only once
  // the whole list is ready. Clearing before adding read makes a repeated call give the same
  // entry. A named user's entry needs a mask: for a 0600 file it comes out as read, and stat then
  // shows 0640.
  const bool ok = acl != nullptr && userEntry(&acl, uid, &entry) &&
                  acl_get_permset(entry, &permissions) == 0 && acl_clear_perms(permissions) == 0 &&
                  acl_add_perm(permissions, ACL_READ) == 0 &&
                  acl_set_permset(entry, permissions) == 0 && acl_calc_mask(&acl) == 0 &&
                  acl_set_fd(fd, acl) == 0;
  // Saved at once, since acl_free and close may overwrite errno.
  const int why = errno;
  if (acl != nullptr) acl_free(acl);
  ::close(fd);
  if (!ok)
    return fail(error, file + ": uid " + std::to_string(uid) +
                           " cannot be let read it: " + std::strerror(why));
  return true;
}

VirtualDisplay::VirtualDisplay(const std::string& cookieFile) {
  // -noreset: by default the server resets each time its last client leaves, and while it does,
  // a client that comes (a program starting as a test's probe ends) is refused for its cookie.
  std::vector<std::string> args = {kXvfb,         "-displayfd", "1",   "-screen", "0",
                                   "1440x900x24", "-nolisten",  "tcp", "-noreset"};
  if (!cookieFile.empty()) {
    args.push_back("-auth");
    args.push_back(cookieFile);
  }
  server_.emplace(args);
  // With "-displayfd 1" the server picks a free number and prints it on its standard output when
  // ready: "99" becomes ":99". No line within 60 seconds leaves the name empty.
  if (auto number = server_->readLine(60s)) name_ = ":" + *number;
}

VirtualDisplay::~VirtualDisplay() {
  if (server_ && server_->running()) {
    server_->signal(SIGTERM);
    server_->wait(60s);
  }
}

Outcome xInput(const std::string& xInput, const std::vector<std::string>& args,
               const std::string& display, const std::string& cookieFile,
               std::optional<uid_t> uid) {
  std::vector<std::string> environment;
  // Inherited values are dropped rather than followed by new ones, because a lookup usually takes
  // the first of two equal names.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (!entry.starts_with("DISPLAY=") && !entry.starts_with("XAUTHORITY=") &&
        !entry.starts_with("HOME=")) {
      environment.emplace_back(entry);
    }
  }
  environment.push_back("DISPLAY=" + display);
  // Without a cookie file of its own, nothing else stands in for one.
  environment.push_back("HOME=/nonexistent");
  if (!cookieFile.empty()) environment.push_back("XAUTHORITY=" + cookieFile);
  std::vector<std::string> argv = {xInput};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgramIn(std::move(argv), std::move(environment), uid);
}

}  // namespace testing_support
