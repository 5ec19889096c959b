#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"

namespace zuzudaz {

// The daemon's only door to the keychain: generic-password items named by a service and an
// account. The one component of the daemon that reports failure by throwing: every operation
// either succeeds or throws a KeychainError. Holds no state of its own; safe from any thread.
class KeychainInterface {
 public:
  class KeychainError : public std::exception {
   public:
    enum class Kind { unexpectedStatus, itemNotFound, duplicateItem, invalidItemFormat };

    static KeychainError unexpectedStatus(int32_t status) {
      return KeychainError(Kind::unexpectedStatus, status);
    }
    static KeychainError itemNotFound() { return KeychainError(Kind::itemNotFound, 0); }
    static KeychainError duplicateItem() { return KeychainError(Kind::duplicateItem, 0); }
    static KeychainError invalidItemFormat() { return KeychainError(Kind::invalidItemFormat, 0); }

    Kind kind() const { return kind_; }
    // The status of an unexpectedStatus error; 0 for the other kinds.
    int32_t status() const { return status_; }
    const char* what() const noexcept override { return text_.c_str(); }

   private:
    KeychainError(Kind kind, int32_t status);
    Kind kind_;
    int32_t status_;
    std::string text_;
  };

  explicit KeychainInterface(platform::keychain::Keychain& items) : items_(items) {}

  // The item's data. A missing item throws unexpectedStatus(-25300), not itemNotFound.
  std::string readPassword(std::string_view service, std::string_view account) const;
  // A missing item throws unexpectedStatus(-25300).
  void deletePassword(std::string_view service, std::string_view account) const;
  // Adds a new item; never replaces one: an existing item throws duplicateItem and stays as it
  // was.
  void save(std::string_view password, std::string_view service, std::string_view account) const;
  // Sets the item's data in one step, creating the item when missing; a failure keeps the old
  // value. The way to change a stored secret: never delete it and add it again.
  void replace(std::string_view password, std::string_view service, std::string_view account) const;

  // Marks a region in which this thread must not use the keychain: the daemon's table locks open
  // one while they are held. A use inside it stops a debug build.
  class ForbiddenScope {
   public:
    ForbiddenScope();
    ~ForbiddenScope();
    ForbiddenScope(const ForbiddenScope&) = delete;
    ForbiddenScope& operator=(const ForbiddenScope&) = delete;
    static bool active();
  };

 private:
  platform::keychain::Keychain& items_;
};

}  // namespace zuzudaz
