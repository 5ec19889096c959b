#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "daemon/core/app_config.h"
#include "daemon/core/daemon_state.h"
#include "daemon/core/keychain_interface.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"

namespace zuzudaz {

// The daemon's logger (category "daemon"); every part of the daemon logs through it.
const platform::log::Logger& dlog();

// System paths of the daemon's files, as absolute paths before the system root is applied.
struct Paths {
  static constexpr std::string_view supportDir = "/Library/Application Support/Ziruvod";
  static constexpr std::string_view dataDir = "/Library/Application Support/Ziruvod/Identity";
  static constexpr std::string_view authdbBackupDir =
      "/Library/Application Support/Ziruvod/Identity/authdb-backup";
  static constexpr std::string_view stateFile =
      "/Library/Application Support/Ziruvod/Identity/state.json";
  // The previous client generation's directory and the logo file it kept.
  static constexpr std::string_view legacyDir = "/usr/local/var/ziruvod";
  static constexpr std::string_view logoFile = "/usr/local/var/ziruvod/images/logo.png";
};

// The daemon's one owner of persistent data: the state (in memory behind a lock, written whole to
// the state file after every change), the configuration and the per-user secrets as keychain
// items, and the daemon's directories.
//
// The state is reached only through withState() (read) and mutate() (change, then write the
// file), which hold the store's lock for exactly the duration of the callback. A callback only
// reads, copies or changes the state: no keychain access, no service call, no other lock, no
// call back into withState()/mutate() (the lock is not recursive). A caller that needs the state
// for longer copies it (snapshot()), works on the copy, and changes the stored record through
// mutate(), looking it up again there.
class Store {
 public:
  static constexpr std::string_view keychainService = "com.ziruvod.identity-agent";

  // Keychain accounts of the daemon's items; `user` is lower-cased here.
  static constexpr std::string_view configAccount = "configData";
  static constexpr std::string_view deviceIdAccount = "system_deviceID";
  static std::string passwordAccount(std::string_view user);       // "pw:" + user
  static std::string deviceSecretAccount(std::string_view user);   // "ds:" + user
  static std::string offlineSecretAccount(std::string_view user);  // "otp:" + user

  // The daemon's one instance, built by the daemon's wiring over the system item store, the real
  // clock, system randomness and the system root.
  static Store& shared();

  // Every system path resolves under `root` (empty: the system root of the moment).
  Store(platform::keychain::Keychain& keychain, platform::Clock& clock, platform::Random& random,
        std::string root = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Start-up: creates the directories, reads the state file and fills the device id when it is
  // empty. A state file that exists but cannot be read is moved aside (and logged) before the
  // fresh state replaces it. Takes the lock itself.
  void load();
  // Creates the daemon's directories and fixes owners and modes; called by load().
  void ensureDirectories();
  // Removes the temporary files a crash during a write left in the keychain and beside the state
  // file and the audit queue; called by load().
  void removeLeftoverTemporaries();
  // Removes the previous client generation's files; called once at start-up after load().
  void removeLegacy();

  // Reads the state under the lock: fn(const DaemonState&); returns fn's result by value.
  template <class Fn>
  auto withState(Fn&& fn) const {
    Locked locked(*this);
    return std::forward<Fn>(fn)(static_cast<const DaemonState&>(state_));
  }
  // Changes the state under the lock and writes the state file before the lock is released:
  // fn(DaemonState&); returns fn's result by value.
  template <class Fn>
  auto mutate(Fn&& fn) {
    Locked locked(*this);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, DaemonState&>>) {
      std::forward<Fn>(fn)(state_);
      persistLocked();
    } else {
      auto result = std::forward<Fn>(fn)(state_);
      persistLocked();
      return result;
    }
  }
  // A copy of the whole state.
  DaemonState snapshot() const {
    return withState([](const DaemonState& s) { return s; });
  }
  // True while this thread holds the store's lock (inside withState()/mutate()).
  bool lockHeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

  // The stored configuration, read afresh from the keychain on every call; nullopt when none is
  // stored or it cannot be read.
  std::optional<AppConfig> config() const;
  // Stores the configuration; true when it reads back unchanged.
  bool saveConfig(const AppConfig& config);

  // The text of an item of the daemon's keychain service; nullopt on any keychain error and when
  // the bytes are not UTF-8.
  std::optional<std::string> readSecret(std::string_view account) const;
  // Replaces the item of an account in one step (a failure keeps the old value); true on
  // success. A failure is logged.
  bool writeSecret(std::string_view account, std::string_view value);
  // Stores the user's offline secret; without one (nullopt or empty) removes it.
  void setOfflineSecret(const std::optional<std::string>& secret, std::string_view user);
  // Removes a linked user's items and record; the state file is written even without a record.
  void removeUser(std::string_view user);

  // The keychain door of this store, for parts that read their items directly.
  const KeychainInterface& keychain() const { return keychain_; }
  // An absolute system path under this store's root.
  std::string resolve(std::string_view absolutePath) const;

 private:
  // Holds the lock, records the owner and forbids keychain use on this thread while it lives.
  class Locked {
   public:
    explicit Locked(const Store& store);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    const Store& store_;
    KeychainInterface::ForbiddenScope noKeychain_;
  };

  // Writes the state to the state file; the caller holds the lock.
  void persistLocked();
  // Moves an unreadable state file aside; the caller holds the lock.
  void moveAsideLocked(const std::string& stateFile);
  std::string newDeviceId();

  KeychainInterface keychain_;
  platform::Clock& clock_;
  platform::Random& random_;
  std::string root_;

  mutable std::mutex mutex_;
  mutable std::atomic<std::thread::id> owner_{};
  DaemonState state_;
};

}  // namespace zuzudaz
