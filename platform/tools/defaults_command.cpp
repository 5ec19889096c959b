/*
 * Reads, changes and deletes property-list preference files named by an absolute path. The command
 * entry point picks a subcommand by name and argument count. It turns the path into a
 * PreferenceFile and loads the dictionary into memory, then either prints from it or changes it
 * and saves the whole file again. Changing subcommands hold a ChangeLock from before the load
 * until they return; reading takes no lock. Failures leave a message in `err` and give status 1.
 */
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/base/ascii.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/tools/commands.h"

namespace platform::tools {
namespace {

constexpr const char* kUsage =
    "usage: defaults read <domain> [<key>]\n"
    "       defaults write <domain> <key> -bool <YES|NO>\n"
    "       defaults delete <domain> [<key>]\n"
    "<domain> is the absolute path of a preference file\n";

// Serialises every change of a preference file (read, change, replace), across processes.
constexpr std::string_view kLockFile = "/var/run/ziruvod-defaults.lock";

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// libplist allocates the buffer and the caller frees it, so the text is copied out by length
// first. If the conversion leaves the pointer null, the result is an empty string.
std::string toXml(plist_t node) {
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &data, &length);
  std::string xml = data != nullptr ? std::string(data, length) : std::string();
  free(data);
  return xml;
}

// Lower-casing first lets "YES", "Yes" and "yes" match alike. An unknown word gives nullopt, which
// keeps it apart from a real false.
std::optional<bool> parseBool(std::string text) {
  text = platform::ascii::lower(text);
  if (text == "yes" || text == "true" || text == "1") return true;
  if (text == "no" || text == "false" || text == "0") return false;
  return std::nullopt;
}

// Booleans, integers, reals and strings print as one bare line. Other node types, such as arrays
// and nested dictionaries, come out as an XML document.
std::string valueText(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "1\n" : "0\n";
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Property-list integers are signed; libplist hands them over as their bit pattern.
      return std::to_string(static_cast<int64_t>(value)) + "\n";
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      // Seventeen significant digits are enough to read back the same double, so 0.1 prints as
      // 0.10000000000000001.
      char text[64];
      snprintf(text, sizeof text, "%.17g\n", value);
      return text;
    }
    case PLIST_STRING: {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      std::string text = value != nullptr ? value : "";
      free(value);
      return text + "\n";
    }
    default:
      return toXml(node);
  }
}

// One preference file: where it lives and what it holds.
class PreferenceFile {
 public:
  // The file of an absolute domain path, or nullopt (with `err` set) for anything else.
  static std::optional<PreferenceFile> forDomain(const std::string& domain, std::string& err) {
    if (domain.empty() || domain.front() != '/') {
      err = "defaults: only absolute domain paths are supported: " + domain + "\n";
      return std::nullopt;
    }
    std::string file = domain;
    // The length test must come first: for a name under six characters, size() - 6 would wrap
    // round and compare would throw. "/a/b" becomes "/a/b.plist", while "/a/b.plist" stays as it
    // is.
    if (file.size() < 6 || file.compare(file.size() - 6, 6, ".plist") != 0) file += ".plist";
    return PreferenceFile(domain, systemPath(file));
  }

  const std::string& path() const { return path_; }

  // Loads the dictionary. A missing file gives an empty one when `createIfMissing`, else fails;
  // a file that is not a dictionary property list always fails, so it is never overwritten.
  bool load(bool createIfMissing, std::string& err) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is refused below as not regular instead
    // of being followed.
    if (lstat(path_.c_str(), &st) != 0) {
      // Only ENOENT counts as missing. Any other error has to fail, or a write would start from an
      // empty dictionary and replace a file that is there.
      if (errno == ENOENT && createIfMissing) {
        dict_.reset(plist_new_dict());
        return true;
      }
      err = errno == ENOENT ? "defaults: domain " + domain_ + " does not exist\n"
                            : "defaults: cannot read " + domain_ + ": " + strerror(errno) + "\n";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      err = "defaults: " + domain_ + " is not a regular file\n";
      return false;
    }
    // Kept so that save can give the replacement the same mode, owner and group.
    existing_ = st;
    auto content = readFile(path_);
    if (!content) {
      err = "defaults: cannot read " + domain_ + "\n";
      return false;
    }
    plist_t raw = nullptr;
    // Empty content leaves `raw` null and is refused by the dictionary check below.
    if (!content->empty()) {
      plist_from_memory(content->data(), static_cast<uint32_t>(content->size()), &raw);
    }
    // Ownership is taken before the type check, so a tree that is not a dictionary is freed too.
    dict_.reset(raw);
    if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) {
      err = "defaults: " + domain_ + " is not a property list dictionary\n";
      return false;
    }
    return true;
  }

  plist_t dict() const { return dict_.get(); }

  // Writes the whole dictionary as XML, even when the loaded file was binary. Call it only after a
  // successful load, which fills dict_ and, for a file that was there, existing_.
  bool save(std::string& err) const {
    // A file directly under "/" gives an empty directory name, and then there is nothing to
    // create.
    std::string dir = path_.substr(0, path_.find_last_of('/'));
    std::string error;
    struct stat st {};
    if (!dir.empty() && stat(dir.c_str(), &st) != 0 &&
        !ensureDirectory(dir, 0755, std::nullopt, std::nullopt, &error)) {
      err = "defaults: " + error + "\n";
      return false;
    }
    AtomicWriteOptions options;
    options.mode = 0644;
    if (existing_) {
      // st_mode also carries the file type; the mask keeps only the permission bits, so 0100640
      // becomes 0640.
      options.mode = existing_->st_mode & 07777;
      options.owner = existing_->st_uid;
      options.group = existing_->st_gid;
    }
    if (!writeFileAtomic(path_, toXml(dict_.get()), options, &error)) {
      err = "defaults: " + error + "\n";
      return false;
    }
    return true;
  }

 private:
  PreferenceFile(std::string domain, std::string path)
      : domain_(std::move(domain)), path_(std::move(path)) {}
  std::string domain_;
  std::string path_;
  Plist dict_;
  std::optional<struct stat> existing_;
};

// Holds the change lock while it lives. Only root can take it (the lock file is root-only); a
// caller that cannot could not replace a system preference file anyway.
class ChangeLock {
 public:
  ChangeLock() {
    std::string path = systemPath(kLockFile);
    std::string dir = path.substr(0, path.find_last_of('/'));
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) ensureDirectory(dir, 0755);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // A signal can interrupt the wait for another holder, so only EINTR leads to another try.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ChangeLock() {
    // Closing the descriptor releases the lock. The lock file stays, so that later processes lock
    // the same file.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time and could end the lock early.
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  int fd_ = -1;
};

int readCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  auto file = PreferenceFile::forDomain(args[1], err);
  if (!file || !file->load(false, err)) return 1;
  if (args.size() == 2) {
    out = toXml(file->dict());
    return 0;
  }
  // The node still belongs to the dictionary, so it is not freed here and must not outlive `file`.
  plist_t value = plist_dict_get_item(file->dict(), args[2].c_str());
  if (value == nullptr) {
    err = "defaults: key " + args[2] + " does not exist in " + args[1] + "\n";
    return 1;
  }
  out = valueText(value);
  return 0;
}

// Type and value are checked before the lock and the load, so a refused command touches no file.
int writeCommand(const std::vector<std::string>& args, std::string& err) {
  if (args[3] != "-bool" && args[3] != "-boolean") {
    err = "defaults: unsupported value type " + args[3] + "\n";
    return 1;
  }
  auto value = parseBool(args[4]);
  if (!value) {
    err = "defaults: not a boolean: " + args[4] + "\n";
    return 1;
  }
  auto file = PreferenceFile::forDomain(args[1], err);
  if (!file) return 1;
  // The lock has to cover the load as well as the save. If two writers both loaded {A} and added B
  // and C, the later save would drop the earlier key.
  ChangeLock lock;
  if (!file->load(true, err)) return 1;
  // The dictionary takes over the new node and replaces an earlier value of the key, whatever its
  // type.
  plist_dict_set_item(file->dict(), args[2].c_str(), plist_new_bool(*value ? 1 : 0));
  return file->save(err) ? 0 : 1;
}

int deleteCommand(const std::vector<std::string>& args, std::string& err) {
  auto file = PreferenceFile::forDomain(args[1], err);
  if (!file) return 1;
  ChangeLock lock;
  // Loading comes first even when the whole domain is to go, so a missing file or one that is not
  // a dictionary is refused before unlink.
  if (!file->load(false, err)) return 1;
  if (args.size() == 2) {
    if (unlink(file->path().c_str()) != 0) {
      err = "defaults: cannot delete " + args[1] + ": " + strerror(errno) + "\n";
      return 1;
    }
    return 0;
  }
  // plist_dict_remove_item reports nothing, so without this check a missing key would rewrite the
  // file and count as success.
  if (plist_dict_get_item(file->dict(), args[2].c_str()) == nullptr) {
    err = "defaults: key " + args[2] + " does not exist in " + args[1] + "\n";
    return 1;
  }
  plist_dict_remove_item(file->dict(), args[2].c_str());
  return file->save(err) ? 0 : 1;
}

}  // namespace

// The count checks guard the indexes the subcommands use: args[1] is there for all three, args[4]
// for write, and args[2] is optional for read and delete. Anything else gets the usage text and
// status 1.
int defaultsCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  const size_t n = args.size();
  if (n >= 2 && n <= 3 && args[0] == "read") return readCommand(args, out, err);
  if (n == 5 && args[0] == "write") return writeCommand(args, err);
  if (n >= 2 && n <= 3 && args[0] == "delete") return deleteCommand(args, err);
  err = kUsage;
  return 1;
}

}  // namespace platform::tools
