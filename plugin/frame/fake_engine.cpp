/*
 * Backs an authorization callbacks table with in-memory state, so that code written for the real
 * engine can run inside a test. The engine reference is the FakeEngine's own address; each
 * callback turns it back into the object, logs the call through note() and then works on the
 * object's maps, lists or counters. Tests and callbacks share the same context and hint maps, so
 * each side reads what the other stored. With a status other than success, the value and result
 * callbacks are logged but change nothing.
 */
#include "plugin/frame/fake_engine.h"

namespace varovuruz::testing {

namespace {

// The view points into the bytes of the same object, so it is taken only after they are in place,
// and the object stays on the heap where its address never changes. The length is the exact byte
// count: "abc" gives 3, with no terminator added.
std::unique_ptr<FakeEngine::Stored> stored(AuthorizationContextFlags flags, std::string bytes) {
  auto value = std::make_unique<FakeEngine::Stored>();
  value->flags = flags;
  value->bytes = std::move(bytes);
  value->view = {value->bytes.size(), value->bytes.data()};
  return value;
}

}  // namespace

struct FakeEngineCallbacks {
  // Runs first in each callback, so calls that go on to fail are logged too. A null key is logged
  // as "<null>", because a std::string cannot be built from a null pointer; callbacks without a
  // key log an empty one.
  static FakeEngine& note(AuthorizationEngineRef engine, const char* name, const char* key = "") {
    FakeEngine& e = *FakeEngine::of(engine);
    e.refsSeen.push_back(engine);
    e.calls.push_back({name, key != nullptr ? key : "<null>"});
    return e;
  }
  static OSStatus setResult(AuthorizationEngineRef engine, AuthorizationResult result) {
    FakeEngine& e = note(engine, "SetResult");
    if (e.status != errAuthorizationSuccess) return e.status;
    e.results.push_back(result);
    // The flag is set before the task is posted, so a second result is recorded but does not
    // deactivate again.
    if (e.post && e.deactivate && !e.deactivating_) {
      e.deactivating_ = true;
      // The task may run after the test has destroyed the engine, which would leave the captured
      // reference dangling. The weak pointer expires with the engine and is checked before the
      // reference is touched.
      std::weak_ptr<int> alive = e.alive_;
      e.post([&e, alive] {
        if (alive.expired()) return;
        // Set before the call, so code run by the deactivation already sees it as true.
        e.deactivated = true;
        e.deactivate();
      });
    }
    return e.status;
  }
  static OSStatus requestInterrupt(AuthorizationEngineRef engine) {
    FakeEngine& e = note(engine, "RequestInterrupt");
    // Counted whatever the status is, unlike results.
    ++e.interruptCount;
    return e.status;
  }
  static OSStatus didDeactivate(AuthorizationEngineRef engine) {
    FakeEngine& e = note(engine, "DidDeactivate");
    ++e.didDeactivateCount;
    return e.status;
  }
  static OSStatus getContext(AuthorizationEngineRef engine, AuthorizationString key,
                             AuthorizationContextFlags* flags, const AuthorizationValue** value) {
    FakeEngine& e = note(engine, "GetContextValue", key);
    if (e.status != errAuthorizationSuccess) return e.status;
    // A null key is treated as unset, since looking it up would build a string from null.
    auto it = key != nullptr ? e.context_.find(key) : e.context_.end();
    if (it == e.context_.end()) return errAuthorizationInternal;
    if (flags != nullptr) *flags = it->second->flags;
    // The caller borrows a pointer into the map's entry. It holds until the same key is stored
    // again or the engine is destroyed.
    if (value != nullptr) *value = &it->second->view;
    return errAuthorizationSuccess;
  }
  static OSStatus setContext(AuthorizationEngineRef engine, AuthorizationString key,
                             AuthorizationContextFlags flags, const AuthorizationValue* value) {
    FakeEngine& e = note(engine, "SetContextValue", key);
    if (e.status != errAuthorizationSuccess) return e.status;
    if (key == nullptr || value == nullptr) return errAuthorizationInternal;
    // Null data is stored as an empty value whatever length came with it.
    std::string bytes = value->data != nullptr
                            ? std::string(static_cast<const char*>(value->data), value->length)
                            : std::string();
    e.context_[key] = stored(flags, std::move(bytes));
    return errAuthorizationSuccess;
  }
  static OSStatus getHint(AuthorizationEngineRef engine, AuthorizationString key,
                          const AuthorizationValue** value) {
    FakeEngine& e = note(engine, "GetHintValue", key);
    if (e.status != errAuthorizationSuccess) return e.status;
    auto it = key != nullptr ? e.hints_.find(key) : e.hints_.end();
    if (it == e.hints_.end()) return errAuthorizationInternal;
    if (value != nullptr) *value = &it->second->view;
    return errAuthorizationSuccess;
  }
  static OSStatus setHint(AuthorizationEngineRef engine, AuthorizationString key,
                          const AuthorizationValue* value) {
    FakeEngine& e = note(engine, "SetHintValue", key);
    if (e.status != errAuthorizationSuccess) return e.status;
    if (key == nullptr || value == nullptr) return errAuthorizationInternal;
    std::string bytes = value->data != nullptr
                            ? std::string(static_cast<const char*>(value->data), value->length)
                            : std::string();
    // Hints carry no flags, so the field stays 0.
    e.hints_[key] = stored(0, std::move(bytes));
    return errAuthorizationSuccess;
  }
  static OSStatus getArguments(AuthorizationEngineRef engine,
                               const AuthorizationValueVector** arguments) {
    FakeEngine& e = note(engine, "GetArguments");
    if (e.status == errAuthorizationSuccess && arguments != nullptr) *arguments = &e.arguments;
    return e.status;
  }
  static OSStatus getSession(AuthorizationEngineRef engine, AuthorizationSessionId* session) {
    FakeEngine& e = note(engine, "GetSessionId");
    if (e.status == errAuthorizationSuccess && session != nullptr) *session = e.session;
    return e.status;
  }
  // Fills a table slot so that an unexpected call is logged and refused instead of jumping through
  // a null pointer.
  static OSStatus unused(AuthorizationEngineRef engine, AuthorizationString,
                         const AuthorizationValue**) {
    note(engine, "GetImmutableHintValue");
    return errAuthorizationInternal;
  }
  // Shared by two slots, so the logged name does not tell which of them was called.
  static OSStatus unusedOut(AuthorizationEngineRef engine, void**) {
    note(engine, "later member");
    return errAuthorizationInternal;
  }
  static OSStatus unusedIdentities(AuthorizationEngineRef engine, void*, void**) {
    note(engine, "GetTokenIdentities");
    return errAuthorizationInternal;
  }
  static OSStatus unusedRemove(AuthorizationEngineRef engine, AuthorizationString key) {
    note(engine, "Remove", key);
    return errAuthorizationInternal;
  }
};

FakeEngine::FakeEngine() {
  using C = FakeEngineCallbacks;
  // Filled by position, so the order must match the structure's members. Several entries share a
  // signature, such as getHint and unused, and swapping those would still compile.
  callbacks_ = {kAuthorizationCallbacksVersion,
                C::setResult,
                C::requestInterrupt,
                C::didDeactivate,
                C::getContext,
                C::setContext,
                C::getHint,
                C::setHint,
                C::getArguments,
                C::getSession,
                C::unused,
                C::unusedOut,
                C::unusedIdentities,
                C::unusedOut,
                C::unusedRemove,
                C::unusedRemove};
}

// The inverse of ref(), valid only for a reference that came from it.
FakeEngine* FakeEngine::of(AuthorizationEngineRef engine) {
  return reinterpret_cast<FakeEngine*>(engine);
}

// Goes straight to the map: nothing is logged and the status is not consulted, so tests can
// prepare values even while callbacks are set to fail.
void FakeEngine::setHint(const std::string& key, const std::string& bytes) {
  hints_[key] = stored(0, bytes);
}

void FakeEngine::setContext(const std::string& key, const std::string& bytes,
                            AuthorizationContextFlags flags) {
  context_[key] = stored(flags, bytes);
}

const FakeEngine::Stored* FakeEngine::context(const std::string& key) const {
  auto it = context_.find(key);
  return it == context_.end() ? nullptr : it->second.get();
}

const FakeEngine::Stored* FakeEngine::hint(const std::string& key) const {
  auto it = hints_.find(key);
  return it == hints_.end() ? nullptr : it->second.get();
}

}  // namespace varovuruz::testing
