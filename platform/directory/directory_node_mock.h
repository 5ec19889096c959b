/*
 * Replaces the directory node with gmock methods, so a test can script its answers and expect
 * calls without files or hashing. getpwuid is not mocked: the inherited version still runs and
 * searches what the mocked allUsers() returns.
 */
#pragma once

#include <gmock/gmock.h>

#include "platform/directory/directory_node.h"

namespace platform::directory {

class MockDirectoryNode : public DirectoryNode {
 public:
  MOCK_METHOD(std::optional<UserRecord>, findUser, (std::string_view name), (const, override));
  MOCK_METHOD(std::optional<std::vector<UserRecord>>, allUsers, (), (const, override));
  MOCK_METHOD(bool, verifyPassword, (std::string_view name, std::string_view password),
              (const, override));
  // Status has no public default constructor, so gmock cannot make up a return value: a test that
  // lets this, createUser or a membership change be called must set an action.
  MOCK_METHOD(Status, changePassword,
              (std::string_view name, std::optional<std::string_view> oldPassword,
               std::string_view newPassword),
              (override));
  MOCK_METHOD(Status, createUser, (const UserRecord& user, std::string_view password), (override));
  MOCK_METHOD(std::optional<GroupRecord>, findGroup, (std::string_view name), (const, override));
  MOCK_METHOD(Status, addMember, (std::string_view group, std::string_view user), (override));
  MOCK_METHOD(Status, removeMember, (std::string_view group, std::string_view user), (override));
  MOCK_METHOD(bool, isMember, (std::string_view group, std::string_view user), (const, override));
  MOCK_METHOD(std::optional<Passwd>, getpwnam, (std::string_view name), (const, override));
  MOCK_METHOD(std::optional<std::string>, recordsFile, (), (const, override));
};

}  // namespace platform::directory
