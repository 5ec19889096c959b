#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain/keychain.h"

namespace platform::keychain {

// An in-memory item store for tests of code above the keychain seam. It records every call
// ("read", "add", "remove", "replace" with the account), can be told to fail writes or to answer
// a read without data, and runs a hook on each call (for example to check which locks are held).
class FakeKeychain final : public Keychain {
 public:
  struct Call {
    std::string op;
    std::string service;
    std::string account;
  };

  ReadResult read(std::string_view service, std::string_view account) override {
    record("read", service, account);
    std::lock_guard<std::mutex> guard(mutex_);
    if (readWithoutData_) return {kSuccess, std::nullopt};
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return {kErrItemNotFound, std::nullopt};
    return {kSuccess, it->second};
  }
  int32_t add(std::string_view service, std::string_view account, std::string_view data) override {
    record("add", service, account);
    std::lock_guard<std::mutex> guard(mutex_);
    if (writeStatus_ != kSuccess) return writeStatus_;
    if (!items_.emplace(key(service, account), std::string(data)).second) return kErrDuplicateItem;
    return kSuccess;
  }
  int32_t remove(std::string_view service, std::string_view account) override {
    record("remove", service, account);
    std::lock_guard<std::mutex> guard(mutex_);
    if (removeStatus_ != kSuccess) return removeStatus_;
    return items_.erase(key(service, account)) == 1 ? kSuccess : kErrItemNotFound;
  }
  int32_t replace(std::string_view service, std::string_view account,
                  std::string_view data) override {
    record("replace", service, account);
    std::lock_guard<std::mutex> guard(mutex_);
    if (writeStatus_ != kSuccess) return writeStatus_;
    items_[key(service, account)] = std::string(data);
    return kSuccess;
  }

  // Direct access, not recorded as calls.
  void set(std::string_view service, std::string_view account, std::string_view data) {
    std::lock_guard<std::mutex> guard(mutex_);
    items_[key(service, account)] = std::string(data);
  }
  std::optional<std::string> get(std::string_view service, std::string_view account) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  // add and replace answer `status` (kSuccess: work normally); remove answers `status` likewise.
  void failWrites(int32_t status) {
    std::lock_guard<std::mutex> guard(mutex_);
    writeStatus_ = status;
  }
  void failRemoves(int32_t status) {
    std::lock_guard<std::mutex> guard(mutex_);
    removeStatus_ = status;
  }
  // Every read succeeds without returning data.
  void readWithoutData(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    readWithoutData_ = on;
  }
  void onCall(std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
  }

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }
  void record(const char* op, std::string_view service, std::string_view account) {
    Call call{op, std::string(service), std::string(account)};
    std::function<void(const Call&)> hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      calls_.push_back(call);
      hook = hook_;
    }
    if (hook) hook(call);
  }

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> hook_;
  int32_t writeStatus_ = kSuccess;
  int32_t removeStatus_ = kSuccess;
  bool readWithoutData_ = false;
};

}  // namespace platform::keychain
