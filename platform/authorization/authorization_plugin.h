#pragma once

// The interface between the authorization engine's agent host and an authorization plug-in: the
// host loads the plug-in's shared object, calls its exported AuthorizationPluginCreate with the
// engine's callbacks and gets back the plug-in object and its interface table. Per mechanism step
// of a rule the host creates a mechanism through the table, invokes it and returns to its event
// loop; the mechanism reports its result and context values through the callbacks, which the host
// forwards to the engine as they happen. Everything runs on the host's main thread.
//
// Lifetimes: the callbacks structure and every engine reference belong to the host and are never
// freed by the plug-in. A value handed out by GetContextValue or GetHintValue stays valid until the
// same key is set again or the mechanism is destroyed. SetContextValue and SetHintValue copy the
// bytes during the call, byte for byte (a terminating NUL inside the length is kept).

#include "platform/authorization/authorization.h"

#ifdef __cplusplus
extern "C" {
#endif

// The callbacks structure carries every member up to RemoveContextValue.
enum { kAuthorizationCallbacksVersion = 4 };
// The only interface-table version a host accepts.
enum { kAuthorizationPluginInterfaceVersion = 0 };

typedef struct AuthorizationValue {
  size_t length;
  void* data;
} AuthorizationValue;

typedef struct AuthorizationValueVector {
  uint32_t count;
  AuthorizationValue* values;
} AuthorizationValueVector;

typedef uint32_t AuthorizationContextFlags;
enum {
  // The value may be handed to the client that owns the authorization.
  kAuthorizationContextFlagExtractable = 1,
};

typedef uint32_t AuthorizationResult;
enum {
  kAuthorizationResultAllow = 0,
  kAuthorizationResultDeny = 1,
  kAuthorizationResultUndefined = 2,
  kAuthorizationResultUserCanceled = 3,
};

typedef const char* AuthorizationMechanismId;
typedef void* AuthorizationPluginRef;
typedef void* AuthorizationMechanismRef;
typedef void* AuthorizationSessionId;
typedef struct AuthorizationOpaqueEngine* AuthorizationEngineRef;

// The engine's side, in this order. The members after GetSessionId are present for plug-ins built
// against a later layout; this host answers each of them with errAuthorizationInternal.
typedef struct AuthorizationCallbacks {
  uint32_t version;
  OSStatus (*SetResult)(AuthorizationEngineRef engine, AuthorizationResult result);
  OSStatus (*RequestInterrupt)(AuthorizationEngineRef engine);
  OSStatus (*DidDeactivate)(AuthorizationEngineRef engine);
  OSStatus (*GetContextValue)(AuthorizationEngineRef engine, AuthorizationString key,
                              AuthorizationContextFlags* flags, const AuthorizationValue** value);
  OSStatus (*SetContextValue)(AuthorizationEngineRef engine, AuthorizationString key,
                              AuthorizationContextFlags flags, const AuthorizationValue* value);
  OSStatus (*GetHintValue)(AuthorizationEngineRef engine, AuthorizationString key,
                           const AuthorizationValue** value);
  OSStatus (*SetHintValue)(AuthorizationEngineRef engine, AuthorizationString key,
                           const AuthorizationValue* value);
  OSStatus (*GetArguments)(AuthorizationEngineRef engine,
                           const AuthorizationValueVector** arguments);
  OSStatus (*GetSessionId)(AuthorizationEngineRef engine, AuthorizationSessionId* sessionId);
  OSStatus (*GetImmutableHintValue)(AuthorizationEngineRef engine, AuthorizationString key,
                                    const AuthorizationValue** value);
  OSStatus (*GetLAContext)(AuthorizationEngineRef engine, void** context);
  OSStatus (*GetTokenIdentities)(AuthorizationEngineRef engine, void* context, void** identities);
  OSStatus (*GetTKTokenWatcher)(AuthorizationEngineRef engine, void** watcher);
  OSStatus (*RemoveHintValue)(AuthorizationEngineRef engine, AuthorizationString key);
  OSStatus (*RemoveContextValue)(AuthorizationEngineRef engine, AuthorizationString key);
} AuthorizationCallbacks;

// The plug-in's side.
typedef struct AuthorizationPluginInterface {
  uint32_t version;
  OSStatus (*PluginDestroy)(AuthorizationPluginRef plugin);
  OSStatus (*MechanismCreate)(AuthorizationPluginRef plugin, AuthorizationEngineRef engine,
                              AuthorizationMechanismId mechanismId,
                              AuthorizationMechanismRef* mechanism);
  OSStatus (*MechanismInvoke)(AuthorizationMechanismRef mechanism);
  OSStatus (*MechanismDeactivate)(AuthorizationMechanismRef mechanism);
  OSStatus (*MechanismDestroy)(AuthorizationMechanismRef mechanism);
} AuthorizationPluginInterface;

// The entry point a plug-in exports under the name "AuthorizationPluginCreate". A status other
// than errAuthorizationSuccess, a null plug-in or a null table means the plug-in is not usable.
typedef OSStatus (*AuthorizationPluginCreateFunction)(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
    const AuthorizationPluginInterface** pluginInterface);

#ifdef __cplusplus
}
#endif
