/*
 * Drives the C table built by PluginInterface through its function pointers, as an engine would,
 * and tries the two value helpers against a small in-memory engine. The test plug-in and
 * mechanisms write what happens to them into a journal. They reach it through a global pointer,
 * since the failure callback is a plain function with no context argument. The fixture sets that
 * pointer for each of its tests, and the objects must be gone before it is cleared because their
 * destructors write to it too.
 */
#include "platform/authorization/plugin_interface.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace {

using platform::authorization::PluginInterface;

// What the table did with the objects it was handed.
struct Journal {
  std::vector<std::string> events;
};
Journal* journal = nullptr;

// The id picks the behaviour: "throws" and "throws-other" raise, "fails" returns a denial, and
// other ids succeed. Throwing comes before the journal entry, so a call that throws leaves no
// "invoke" event.
struct TestMechanism {
  std::string id;
  ~TestMechanism() { journal->events.push_back("destroyed " + id); }
  OSStatus invoke() {
    if (id == "throws") throw std::runtime_error("broken view");
    // An int is not a std::exception, so this reaches the catch-all branch of guardedCall, which
    // has no message to pass on.
    if (id == "throws-other") throw 42;
    journal->events.push_back("invoke " + id);
    return id == "fails" ? errAuthorizationDenied : errAuthorizationSuccess;
  }
  OSStatus deactivate() {
    journal->events.push_back("deactivate " + id);
    return errAuthorizationSuccess;
  }
};

struct TestPlugin {
  ~TestPlugin() { journal->events.push_back("plugin destroyed"); }
  // The new object belongs to the table, which deletes it in MechanismDestroy. Null refuses the
  // id, and the table reports that as errAuthorizationInternal.
  TestMechanism* mechanism(AuthorizationMechanismId id, AuthorizationEngineRef) {
    if (std::string_view(id) == "refused") return nullptr;
    return new TestMechanism{id};
  }
  static void failed(const char* call, const char* what) {
    journal->events.push_back(std::string("failed ") + call + ": " + what);
  }
};

using Table = PluginInterface<TestPlugin, TestMechanism, TestPlugin::failed>;

// A plug-in that does not ask to hear of failures.
struct QuietPlugin {
  TestMechanism* mechanism(AuthorizationMechanismId id, AuthorizationEngineRef) {
    return new TestMechanism{id};
  }
};

class PluginInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { journal = &record; }
  void TearDown() override { journal = nullptr; }

  AuthorizationMechanismRef create(const AuthorizationPluginInterface* table, void* plugin,
                                   const char* id, OSStatus expected = errAuthorizationSuccess) {
    // A non-null start value that is never dereferenced. When a refused create yields null, the
    // table must have cleared it, as an untouched result would still be 0x1.
    AuthorizationMechanismRef mechanism = reinterpret_cast<AuthorizationMechanismRef>(0x1);
    EXPECT_EQ(table->MechanismCreate(plugin, nullptr, id, &mechanism), expected) << id;
    return mechanism;
  }

  Journal record;
};

TEST_F(PluginInterfaceTest, TheTableCallsThePluginAndItsMechanismsAndDeletesThem) {
  const AuthorizationPluginInterface* table = Table::table();
  ASSERT_EQ(table, Table::table()) << "one table";
  EXPECT_EQ(table->version, static_cast<uint32_t>(kAuthorizationPluginInterfaceVersion));
  // On the heap because PluginDestroy deletes it; the other tests keep their plug-in on the stack
  // and never call PluginDestroy.
  auto* plugin = new TestPlugin;

  AuthorizationMechanismRef invoke = create(table, plugin, "invoke");
  ASSERT_NE(invoke, nullptr);
  AuthorizationMechanismRef fails = create(table, plugin, "fails");
  EXPECT_EQ(create(table, plugin, "refused", errAuthorizationInternal), nullptr)
      << "a refused id leaves no mechanism behind";

  EXPECT_EQ(table->MechanismInvoke(invoke), errAuthorizationSuccess);
  EXPECT_EQ(table->MechanismInvoke(fails), errAuthorizationDenied) << "the status is passed on";
  EXPECT_EQ(table->MechanismDeactivate(invoke), errAuthorizationSuccess);
  EXPECT_EQ(table->MechanismDestroy(invoke), errAuthorizationSuccess);
  EXPECT_EQ(table->MechanismDestroy(fails), errAuthorizationSuccess);
  EXPECT_EQ(table->PluginDestroy(plugin), errAuthorizationSuccess);

  // The refused id adds nothing here, as no mechanism was made and refusing is not an exception
  // that `failed` would hear of.
  EXPECT_EQ(record.events,
            (std::vector<std::string>{"invoke invoke", "invoke fails", "deactivate invoke",
                                      "destroyed invoke", "destroyed fails", "plugin destroyed"}));
}

TEST_F(PluginInterfaceTest, NoExceptionReachesTheEngine) {
  const AuthorizationPluginInterface* table = Table::table();
  TestPlugin plugin;
  AuthorizationMechanismRef throws = create(table, &plugin, "throws");
  AuthorizationMechanismRef other = create(table, &plugin, "throws-other");
  EXPECT_EQ(table->MechanismInvoke(throws), errAuthorizationInternal);
  EXPECT_EQ(table->MechanismInvoke(other), errAuthorizationInternal);
  table->MechanismDestroy(throws);
  table->MechanismDestroy(other);
  // The "destroyed" events come later, so the first two entries are the failure reports, in the
  // order of the calls.
  EXPECT_EQ(record.events[0], "failed MechanismInvoke: broken view");
  EXPECT_EQ(record.events[1], "failed MechanismInvoke: unknown exception");

  // Without a third template argument `failed` is null: the exception still becomes a status, but
  // nobody is told.
  const AuthorizationPluginInterface* quiet = PluginInterface<QuietPlugin, TestMechanism>::table();
  QuietPlugin quietPlugin;
  AuthorizationMechanismRef silent = create(quiet, &quietPlugin, "throws");
  EXPECT_EQ(quiet->MechanismInvoke(silent), errAuthorizationInternal);
  quiet->MechanismDestroy(silent);
}

TEST_F(PluginInterfaceTest, MissingReferencesAreInternalErrors) {
  const AuthorizationPluginInterface* table = Table::table();
  TestPlugin plugin;
  // Called directly because create() always passes a place for the result. The table checks that
  // place before asking the plug-in, so no mechanism is made that nobody could receive.
  EXPECT_EQ(table->MechanismCreate(&plugin, nullptr, "invoke", nullptr), errAuthorizationInternal);
  EXPECT_EQ(create(table, nullptr, "invoke", errAuthorizationInternal), nullptr);
  EXPECT_EQ(table->MechanismInvoke(nullptr), errAuthorizationInternal);
  EXPECT_EQ(table->MechanismDeactivate(nullptr), errAuthorizationInternal);
  // Deleting a null pointer does nothing, so destroying nothing counts as success, unlike invoking
  // or deactivating it.
  EXPECT_EQ(table->MechanismDestroy(nullptr), errAuthorizationSuccess);
  EXPECT_TRUE(record.events.empty());
}

// An engine that keeps values by key, as the host does.
std::map<std::string, std::string> values;
OSStatus setContext(AuthorizationEngineRef, AuthorizationString key, AuthorizationContextFlags,
                    const AuthorizationValue* value) {
  // Has to copy, because setContextText overwrites its buffer with zeros once this call returns.
  // Using the length rather than the NUL keeps every byte.
  values[key].assign(static_cast<const char*>(value->data), value->length);
  return errAuthorizationSuccess;
}
OSStatus getHint(AuthorizationEngineRef, AuthorizationString key,
                 const AuthorizationValue** value) {
  // Static so that the pointer handed out outlives the call. There is one slot for all keys, so
  // the next successful lookup overwrites it; hintBytes copies the bytes out straight away.
  static AuthorizationValue held;
  auto it = values.find(key);
  if (it == values.end()) return errAuthorizationInternal;
  held = {it->second.size(), it->second.data()};
  *value = &held;
  return errAuthorizationSuccess;
}

TEST(PluginValues, TextIsWrittenWithItsTerminatingNulAndHintsKeepEveryByte) {
  AuthorizationCallbacks callbacks{};
  callbacks.SetContextValue = setContext;
  callbacks.GetHintValue = getHint;
  // The map is global, so entries from earlier use must not decide the lookups below.
  values.clear();
  EXPECT_EQ(platform::authorization::setContextText(&callbacks, nullptr, "password", "gizli şifre"),
            errAuthorizationSuccess);
  // In UTF-8 the ş takes two bytes, so 12 bytes of text and the NUL make 13.
  EXPECT_EQ(values["password"], std::string("gizli şifre") + '\0');

  // The path is 13 bytes, the NUL one and "tail" four, 18 in all. A copy that stopped at the NUL
  // would lose the last part.
  values["client-path"] = std::string("/usr/bin/sudo\0tail", 18);
  EXPECT_EQ(platform::authorization::hintBytes(&callbacks, nullptr, "client-path"),
            std::string("/usr/bin/sudo\0tail", 18));
  EXPECT_EQ(platform::authorization::hintBytes(&callbacks, nullptr, "missing"), std::nullopt);
}

}  // namespace
