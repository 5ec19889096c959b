#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::keychain {

// Status codes, as the keychain reports them.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kErrIO = -36;
inline constexpr int32_t kErrParam = -50;
inline constexpr int32_t kErrDuplicateItem = -25299;
inline constexpr int32_t kErrItemNotFound = -25300;

struct ReadResult {
  int32_t status = kSuccess;
  // The item's bytes; present exactly when the read succeeded and returned data.
  std::optional<std::string> data;
};

// Generic-password items, named by a service and an account. Each call is atomic on its own and
// safe from any thread. Code above this seam takes it by reference so tests can hand in a fake.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's data, or kErrItemNotFound.
  virtual ReadResult read(std::string_view service, std::string_view account) = 0;
  // Adds a new item; never replaces one: kErrDuplicateItem when it exists, the old value kept.
  virtual int32_t add(std::string_view service, std::string_view account,
                      std::string_view data) = 0;
  // Deletes the item, or kErrItemNotFound.
  virtual int32_t remove(std::string_view service, std::string_view account) = 0;
  // Sets the item's data, creating it when missing, in one step: a failure keeps the old value.
  virtual int32_t replace(std::string_view service, std::string_view account,
                          std::string_view data) = 0;
};

// The item store on disk: one 0600 file per item in a 0700 directory owned by the caller (root,
// for the daemon). File names are encoded from the service and the account, so no name can
// reach outside the directory. Writers and readers of several threads and processes serialise
// on an advisory lock file in the directory; every write goes to a temporary file first.
// Values are kept unencrypted, protected by the directory's and the files' modes only.
class FileKeychain final : public Keychain {
 public:
  // The system's item store: <system root>/var/db/ziruvod-keychain, resolved on every call.
  static constexpr std::string_view kSystemDirectory = "/var/db/ziruvod-keychain";

  FileKeychain() = default;
  explicit FileKeychain(std::string directory) : directory_(std::move(directory)) {}

  ReadResult read(std::string_view service, std::string_view account) override;
  int32_t add(std::string_view service, std::string_view account, std::string_view data) override;
  int32_t remove(std::string_view service, std::string_view account) override;
  int32_t replace(std::string_view service, std::string_view account,
                  std::string_view data) override;

  // The directory this store uses now.
  std::string directory() const;
  // The file name of an item inside the directory; nullopt when the names are too long for one.
  static std::optional<std::string> itemFileName(std::string_view service,
                                                 std::string_view account);

 private:
  std::string directory_;  // empty: the system directory under the current system root
};

// The process-wide system item store.
Keychain& systemKeychain();

}  // namespace platform::keychain
