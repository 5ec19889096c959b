#pragma once

// Authorization Services as the product's programs call them: a process creates an authorization,
// asks the authorization engine (authd) to extend it to rights, hands it to another process as a
// 32-byte external form and frees it. Every call that needs the engine talks to it over the Unix
// socket "authd" in the run directory and blocks until it answers, without a time-out.
//
// The engine is trusted only when the run directory is root-owned and not writable by group or
// others and the process at the other end of the socket runs as root. An engine that cannot be
// reached or trusted, a broken connection and a malformed answer all give
// errAuthorizationInternal, never a denial or a cancellation.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OSStatus;

enum {
  errAuthorizationSuccess = 0,
  errAuthorizationInvalidSet = -60001,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationInvalidPointer = -60004,
  errAuthorizationDenied = -60005,
  errAuthorizationCanceled = -60006,
  errAuthorizationInteractionNotAllowed = -60007,
  errAuthorizationInternal = -60008,
  errAuthorizationInvalidFlags = -60011,
};

typedef uint32_t AuthorizationFlags;
enum {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1,
  kAuthorizationFlagExtendRights = 2,
  kAuthorizationFlagPartialRights = 4,
  kAuthorizationFlagDestroyRights = 8,
  kAuthorizationFlagPreAuthorize = 16,
};

typedef const char* AuthorizationString;

typedef struct AuthorizationItem {
  AuthorizationString name;
  size_t valueLength;
  void* value;
  uint32_t flags;
} AuthorizationItem;

typedef struct AuthorizationItemSet {
  uint32_t count;
  AuthorizationItem* items;
} AuthorizationItemSet;

typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

enum { kAuthorizationExternalFormLength = 32 };
typedef struct AuthorizationExternalForm {
  char bytes[kAuthorizationExternalFormLength];
} AuthorizationExternalForm;

typedef struct AuthorizationOpaqueRef* AuthorizationRef;

// Creates an authorization. It is registered with the engine on its first use, so creating one
// never waits for the engine; with rights given it is extended to them at once, as
// AuthorizationCopyRights does.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization);

// Releases this process's reference. With kAuthorizationFlagDestroyRights the authorization ends
// for every process that holds it, and its external form is refused from then on.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Asks the engine to grant every right of `rights` (names only; values are not used). With
// kAuthorizationFlagExtendRights the engine evaluates each right's rule, asking the person through
// its agent when kAuthorizationFlagInteractionAllowed is set too; without it only rights whose rule
// needs nothing are granted. No right is ever kept for later, so every call is evaluated anew.
// The environment is accepted and not read: no rule of this engine takes values from it.
// Partial rights and pre-authorization are not offered (errAuthorizationInvalidFlags), and
// `authorizedRights` must be null (errAuthorizationInvalidPointer otherwise).
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags, AuthorizationRights** authorizedRights);

// The context values of the authorization's last successful evaluation that their mechanism marked
// extractable: the one named `tag`, or all of them when `tag` is null. "password" is never handed
// out. Free the set with AuthorizationFreeItemSet.
OSStatus AuthorizationCopyInfo(AuthorizationRef authorization, AuthorizationString tag,
                               AuthorizationItemSet** info);

OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set);

// The external form is a random handle the engine keeps while the authorization lives; it means
// nothing to another engine or after the engine restarts.
OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm* externalForm);
OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* externalForm,
                                             AuthorizationRef* authorization);

#ifdef __cplusplus
}
#endif
