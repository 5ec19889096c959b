#pragma once

// The account name the current process runs as.

#include <string>

#include "platform/directory/directory_node.h"

namespace varovuruz {

class ProcessAccount {
 public:
  virtual ~ProcessAccount() = default;
  // Empty when the effective uid has no account.
  virtual std::string name() const = 0;
};

// The local directory's entry for the effective uid.
class DirectoryProcessAccount final : public ProcessAccount {
 public:
  explicit DirectoryProcessAccount(const platform::directory::DirectoryNode& directory)
      : directory_(directory) {}
  std::string name() const override;

 private:
  const platform::directory::DirectoryNode& directory_;
};

// A name set by its owner (tests).
class FixedProcessAccount final : public ProcessAccount {
 public:
  explicit FixedProcessAccount(std::string name = {}) : name_(std::move(name)) {}
  void set(std::string name) { name_ = std::move(name); }
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace varovuruz
