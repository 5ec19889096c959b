/*
 * Runs KeychainInterface over two keychain implementations and checks which error each refusal
 * turns into. The fixture works on a FileKeychain beside a temporary root and covers saving,
 * reading, replacing and deleting. The status tests use a FakeKeychain whose reads, writes and
 * removals can be told to fail. Errors pass through errorOf, which turns a throw into a value, so
 * a test can compare kind, status and text after the call.
 */
#include "daemon/core/keychain_interface.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/keychain/fake_keychain.h"
#include "testing/support/temp_root.h"

namespace zuzudaz {
namespace {

namespace kc = platform::keychain;
using KeychainError = KeychainInterface::KeychainError;
using Kind = KeychainError::Kind;

constexpr std::string_view kService = "com.ziruvod.identity-agent";

// Runs `fn` and returns the error it threw; fails the test when it threw nothing.
std::optional<KeychainError> errorOf(const std::function<void()>& fn) {
  // ADD_FAILURE is used because the ASSERT macros need a void function. The test goes on after it,
  // so callers check the result before they dereference it.
  try {
    fn();
  } catch (const KeychainError& error) {
    return error;
  }
  ADD_FAILURE() << "no KeychainError thrown";
  return std::nullopt;
}

class KeychainInterfaceTest : public ::testing::Test {
 protected:
  // Declaration order matters: the root comes up before the keychain and outlives it, and
  // keychain_ keeps a reference to items_.
  testing_support::TempRoot root_;
  kc::FileKeychain items_;
  KeychainInterface keychain_{items_};
};

// Code that wants to tolerate a missing item has to compare the status with -25300; testing for
// the kind itemNotFound would not match.
TEST_F(KeychainInterfaceTest, MissingItemIsAnUnexpectedStatusNotItemNotFound) {
  auto read = errorOf([&] { keychain_.readPassword(kService, "pw:bob"); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind(), Kind::unexpectedStatus);
  EXPECT_EQ(read->status(), -25300);

  auto remove = errorOf([&] { keychain_.deletePassword(kService, "pw:bob"); });
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->kind(), Kind::unexpectedStatus);
  EXPECT_EQ(remove->status(), -25300);
}

TEST_F(KeychainInterfaceTest, SaveReadDelete) {
  keychain_.save("secret", kService, "pw:bob");
  EXPECT_EQ(keychain_.readPassword(kService, "pw:bob"), "secret");
  keychain_.deletePassword(kService, "pw:bob");
  EXPECT_TRUE(errorOf([&] { keychain_.readPassword(kService, "pw:bob"); }));
}

TEST_F(KeychainInterfaceTest, SaveNeverReplaces) {
  keychain_.save("old", kService, "pw:bob");
  auto error = errorOf([&] { keychain_.save("new", kService, "pw:bob"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::duplicateItem);
  EXPECT_EQ(keychain_.readPassword(kService, "pw:bob"), "old");
}

TEST_F(KeychainInterfaceTest, EmptyItemReadsAsEmptyBytes) {
  keychain_.save("", kService, "otp:bob");
  EXPECT_EQ(keychain_.readPassword(kService, "otp:bob"), "");
}

TEST_F(KeychainInterfaceTest, ReplaceSwapsOrCreates) {
  // The first call meets no item and creates it, the second meets one and overwrites it.
  keychain_.replace("first", kService, "ds:bob");
  keychain_.replace("second", kService, "ds:bob");
  EXPECT_EQ(keychain_.readPassword(kService, "ds:bob"), "second");
}

TEST(KeychainInterfaceStatusTest, StatusesMapToErrors) {
  kc::FakeKeychain items;
  KeychainInterface keychain(items);

  // Nothing was saved under "x", yet the error is invalidItemFormat and not -25300. An empty item,
  // by contrast, reads as "".
  items.readWithoutData(true);
  auto noData = errorOf([&] { keychain.readPassword(kService, "x"); });
  ASSERT_TRUE(noData);
  EXPECT_EQ(noData->kind(), Kind::invalidItemFormat);
  items.readWithoutData(false);

  items.failWrites(kc::kErrIO);
  for (auto op :
       std::vector<std::function<void()>>{[&] { keychain.save("v", kService, "x"); },
                                          [&] { keychain.replace("v", kService, "x"); }}) {
    auto error = errorOf(op);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::unexpectedStatus);
    EXPECT_EQ(error->status(), kc::kErrIO);
  }
  // Removals have a failure switch of their own, and the status comes through unchanged.
  items.failRemoves(-25308);
  auto removed = errorOf([&] { keychain.deletePassword(kService, "x"); });
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status(), -25308);
}

TEST(KeychainInterfaceStatusTest, ErrorTextNamesTheStatusOnly) {
  kc::FakeKeychain items;
  KeychainInterface keychain(items);
  items.failWrites(-25308);
  auto error = errorOf([&] { keychain.replace("hunter2-secret", kService, "pw:bob"); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "keychain error: unexpected status -25308");
}

TEST(KeychainInterfaceStatusTest, UseInsideAForbiddenScopeStopsADebugBuild) {
  kc::FakeKeychain items;
  KeychainInterface keychain(items);
  EXPECT_FALSE(KeychainInterface::ForbiddenScope::active());
  {
    KeychainInterface::ForbiddenScope scope;
    EXPECT_TRUE(KeychainInterface::ForbiddenScope::active());
    // Without debug checks this macro just runs the statement, so the read of the missing item
    // throws and has to be caught here.
    EXPECT_DEBUG_DEATH(
        {
          try {
            keychain.readPassword(kService, "x");
          } catch (const KeychainError&) {
          }
        },
        "keychain used while a table lock is held");
  }
  EXPECT_FALSE(KeychainInterface::ForbiddenScope::active());
}

}  // namespace
}  // namespace zuzudaz
