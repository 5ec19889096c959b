/*
 * Puts exceptions in place of the item store's status codes. Each operation first calls
 * checkAllowed, then makes a single store call and throws a KeychainError if the status is not
 * success. A ForbiddenScope raises a per-thread depth for as long as it lives, and checkAllowed
 * aborts a debug build when a keychain call is made inside one.
 */
#include "daemon/core/keychain_interface.h"

#include <cstdio>
#include <cstdlib>

namespace zuzudaz {
namespace {

namespace kc = platform::keychain;

// Per thread, so a scope on one thread does not forbid calls on another. It is a count and not a
// flag, so that leaving an inner scope, from 2 to 1, keeps the outer one in force.
thread_local int forbiddenDepth = 0;

// Keychain calls can block on the item store's lock and on the disk; under a table lock they
// would stall every other user of that table.
void checkAllowed() {
#ifndef NDEBUG
  // With NDEBUG defined this check is compiled out and the call goes ahead.
  if (forbiddenDepth > 0) {
    std::fputs("keychain used while a table lock is held\n", stderr);
    std::abort();
  }
#endif
}

}  // namespace

KeychainInterface::KeychainError::KeychainError(Kind kind, int32_t status)
    : kind_(kind), status_(status) {
  switch (kind) {
    case Kind::unexpectedStatus:
      text_ = "keychain error: unexpected status " + std::to_string(status);
      break;
    case Kind::itemNotFound:
      text_ = "keychain error: item not found";
      break;
    case Kind::duplicateItem:
      text_ = "keychain error: duplicate item";
      break;
    case Kind::invalidItemFormat:
      text_ = "keychain error: invalid item format";
      break;
  }
}

std::string KeychainInterface::readPassword(std::string_view service,
                                            std::string_view account) const {
  checkAllowed();
  kc::ReadResult result = items_.read(service, account);
  // Any failing status ends up here with its code kept; none is turned into itemNotFound.
  if (result.status != kc::kSuccess) throw KeychainError::unexpectedStatus(result.status);
  // Success without data is a separate failure, and has to be caught before the dereference below.
  if (!result.data) throw KeychainError::invalidItemFormat();
  // The explicit move is needed to avoid a copy, because a member of a local object is not moved
  // on return by itself.
  return std::move(*result.data);
}

void KeychainInterface::deletePassword(std::string_view service, std::string_view account) const {
  checkAllowed();
  int32_t status = items_.remove(service, account);
  if (status != kc::kSuccess) throw KeychainError::unexpectedStatus(status);
}

void KeychainInterface::save(std::string_view password, std::string_view service,
                             std::string_view account) const {
  checkAllowed();
  int32_t status = items_.add(service, account, password);
  // Tested before the general check, which would otherwise report a duplicate as an unexpected
  // status.
  if (status == kc::kErrDuplicateItem) throw KeychainError::duplicateItem();
  if (status != kc::kSuccess) throw KeychainError::unexpectedStatus(status);
}

void KeychainInterface::replace(std::string_view password, std::string_view service,
                                std::string_view account) const {
  checkAllowed();
  int32_t status = items_.replace(service, account, password);
  if (status != kc::kSuccess) throw KeychainError::unexpectedStatus(status);
}

KeychainInterface::ForbiddenScope::ForbiddenScope() { ++forbiddenDepth; }
KeychainInterface::ForbiddenScope::~ForbiddenScope() { --forbiddenDepth; }
bool KeychainInterface::ForbiddenScope::active() { return forbiddenDepth > 0; }

}  // namespace zuzudaz
