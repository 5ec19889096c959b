// The client side of Authorization Services. Each authorization holds its own connection to the
// engine, made on first use; the engine ties the authorization to that connection, so a process
// that ends releases what it held. No thread, no timer and no state outside the references: the
// library runs inside set-uid programs and PAM modules that unload it at any time.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/authorization/authorization.h"
#include "platform/authorization/engine_protocol.h"
#include "platform/authorization/engine_wire.h"
#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"

// Turns each call that needs the engine into one request and one answer over a socket the
// reference owns. Such a call checks its arguments, takes the reference's mutex, lets bind connect
// and register on first use, and hands the request to exchange, whose status becomes the caller's
// result. A reference goes from unbound to bound and, once its connection fails, to broken, which
// it never leaves: later requests give errAuthorizationInternal without contacting the engine. An
// import does not go through bind, because its own request takes the place of the create.
struct AuthorizationOpaqueRef {
  std::mutex mutex;
  int fd = -1;
  bool bound = false;   // the engine holds the authorization for this connection
  bool broken = false;  // the connection failed; the authorization is gone with it
};

namespace {

namespace wire = platform::authorization::wire;
namespace protocol = platform::authorization::protocol;

constexpr AuthorizationFlags kCopyRightsFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
constexpr AuthorizationFlags kKnownFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
    kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
    kAuthorizationFlagPreAuthorize;

// The engine may only be reached through a directory no one but root can change, and must be
// root itself: a process that answered in its place could grant anything.
int connectEngine() {
  std::string dir = platform::runDir();
  // Tested before connecting, so that a socket in a directory others could change is not even
  // contacted.
  if (platform::unix_socket::untrustedDirectory(dir)) return -1;
  platform::UniqueFd fd =
      platform::unix_socket::connectTo(dir + "/" + std::string(protocol::kSocketName));
  if (!fd.ok()) return -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel supplies these credentials, not the peer's messages. On refusal UniqueFd closes the
  // socket before a single byte of a request has been sent.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
    return -1;
  }
  return fd.release();
}

// Leaves `bound` as it was, so `broken` has to be looked at as well. Setting fd to -1 makes a
// second call harmless and keeps AuthorizationFree from closing the same number twice.
void dropConnection(AuthorizationOpaqueRef& ref) {
  if (ref.fd >= 0) ::close(ref.fd);
  ref.fd = -1;
  ref.broken = true;
}

// Sends one request and reads its answer. Any failure ends the connection for good: an
// authorization cannot outlive the connection the engine tied it to.
std::optional<wire::Frame> exchange(AuthorizationOpaqueRef& ref, const wire::Frame& request,
                                    OSStatus& status) {
  wire::Frame reply;
  // The fd test also covers a reference with no connection. After a half-written request or
  // half-read answer the stream has no known frame boundary, so it cannot be used again.
  if (ref.fd < 0 || wire::writeFrame(ref.fd, request) != wire::Io::Ok ||
      wire::readFrame(ref.fd, reply) != wire::Io::Ok) {
    dropConnection(ref);
    status = errAuthorizationInternal;
    return std::nullopt;
  }
  auto value = reply.getInt("status");
  // The number must fit OSStatus before the cast: -60006 passes, while -9999999999 would be cut
  // down to some unrelated status.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) {
    dropConnection(ref);
    status = errAuthorizationInternal;
    return std::nullopt;
  }
  status = static_cast<OSStatus>(*value);
  return reply;
}

// Registers a created authorization with the engine on first use.
OSStatus bind(AuthorizationOpaqueRef& ref) {
  // Must come before the `bound` test: a reference that lost its connection still has `bound` set
  // and would otherwise count as usable.
  if (ref.broken) return errAuthorizationInternal;
  if (ref.bound) return errAuthorizationSuccess;
  ref.fd = connectEngine();
  if (ref.fd < 0) {
    ref.broken = true;
    return errAuthorizationInternal;
  }
  OSStatus status = errAuthorizationInternal;
  if (!exchange(ref, wire::Frame(protocol::kCreate), status)) return status;
  // The engine answered but refused the create. The caller gets that status once; later calls find
  // the reference broken and get errAuthorizationInternal.
  if (status != errAuthorizationSuccess) {
    dropConnection(ref);
    return status;
  }
  ref.bound = true;
  return errAuthorizationSuccess;
}

// Allocates with malloc because AuthorizationFreeItemSet releases with free. It copies by length,
// so NULs inside the text survive; the result is null when memory runs out.
char* copyString(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

extern "C" {

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization) {
  if (authorization == nullptr) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  if ((flags & ~kKnownFlags) != 0) return errAuthorizationInvalidFlags;
  auto* ref = new (std::nothrow) AuthorizationOpaqueRef;
  if (ref == nullptr) return errAuthorizationInternal;
  // Null or empty rights skip the engine altogether, so the new reference stays unconnected until
  // a later call needs it.
  if (rights != nullptr && rights->count > 0) {
    OSStatus status = AuthorizationCopyRights(ref, rights, environment,
                                              flags & ~kAuthorizationFlagDestroyRights, nullptr);
    if (status != errAuthorizationSuccess) {
      // The engine may already hold the authorization, for instance after a denial, so it is freed
      // there too. The caller gets the status of the rights request, not that of this free.
      AuthorizationFree(ref, kAuthorizationFlagDefaults);
      return status;
    }
  }
  *authorization = ref;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  // Refused flags leave the reference alive and still owned by the caller. Past this point it is
  // deleted whatever the engine answers, so no other thread may still be using it.
  if ((flags & ~kKnownFlags) != 0) return errAuthorizationInvalidFlags;
  OSStatus status = errAuthorizationSuccess;
  {
    std::lock_guard lock(authorization->mutex);
    // A reference that was never registered, or whose connection failed, has nothing to tell the
    // engine and is freed locally.
    if (authorization->bound && !authorization->broken) {
      wire::Frame request(protocol::kFree);
      request.addInt("flags", flags & kAuthorizationFlagDestroyRights);
      exchange(*authorization, request, status);
    }
    if (authorization->fd >= 0) ::close(authorization->fd);
    authorization->fd = -1;
  }
  // Stands outside the block above because the lock_guard must release the mutex before the mutex
  // is destroyed.
  delete authorization;
  // The reference is gone either way; an engine that went away has nothing left to release.
  return status == errAuthorizationInternal ? errAuthorizationSuccess : status;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* /*environment*/,
                                 AuthorizationFlags flags, AuthorizationRights** authorizedRights) {
  if (authorizedRights != nullptr) {
    *authorizedRights = nullptr;
    return errAuthorizationInvalidPointer;
  }
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  // The destroy flag is tolerated here but masked out of the request below: 11 (1 | 2 | 8) is
  // accepted and sent as 3, while 7 is refused for its partial-rights bit.
  if ((flags & ~(kCopyRightsFlags | kAuthorizationFlagDestroyRights)) != 0) {
    return errAuthorizationInvalidFlags;
  }
  if (rights == nullptr || (rights->count > 0 && rights->items == nullptr)) {
    return errAuthorizationInvalidSet;
  }
  wire::Frame request(protocol::kCopyRights);
  for (uint32_t i = 0; i < rights->count; ++i) {
    const char* name = rights->items[i].name;
    // One bad name refuses the whole set before anything is sent, so the engine never sees part of
    // a request.
    if (name == nullptr || *name == '\0') return errAuthorizationInvalidSet;
    request.add("right", name);
  }
  request.addInt("flags", flags & kCopyRightsFlags);
  // An empty set succeeds without the engine, but only after the flag and pointer checks above.
  if (rights->count == 0) return errAuthorizationSuccess;

  // Held until the answer is in, so that threads sharing a reference cannot read each other's
  // answers; a second caller waits as long as the first.
  std::lock_guard lock(authorization->mutex);
  OSStatus status = bind(*authorization);
  if (status != errAuthorizationSuccess) return status;
  exchange(*authorization, request, status);
  return status;
}

OSStatus AuthorizationCopyInfo(AuthorizationRef authorization, AuthorizationString tag,
                               AuthorizationItemSet** info) {
  if (info == nullptr) return errAuthorizationInvalidPointer;
  *info = nullptr;
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  wire::Frame request(protocol::kCopyInfo);
  // A null tag is left out of the request instead of being sent as an empty one.
  if (tag != nullptr) request.add("tag", tag);

  std::lock_guard lock(authorization->mutex);
  OSStatus status = bind(*authorization);
  if (status != errAuthorizationSuccess) return status;
  auto reply = exchange(*authorization, request, status);
  if (!reply || status != errAuthorizationSuccess) return status;

  auto packed = reply->all("item");
  // Zeroed memory lets AuthorizationFreeItemSet clean up at any point from here: with count 0 it
  // visits no items, and freeing null `items` does nothing.
  auto* set = static_cast<AuthorizationItemSet*>(std::calloc(1, sizeof(AuthorizationItemSet)));
  if (set == nullptr) return errAuthorizationInternal;
  if (!packed.empty()) {
    set->items =
        static_cast<AuthorizationItem*>(std::calloc(packed.size(), sizeof(AuthorizationItem)));
    if (set->items == nullptr) {
      AuthorizationFreeItemSet(set);
      return errAuthorizationInternal;
    }
  }
  for (std::string_view bytes : packed) {
    auto item = wire::unpackItem(bytes);
    if (!item) {
      AuthorizationFreeItemSet(set);
      dropConnection(*authorization);
      return errAuthorizationInternal;
    }
    // The count goes up before the item is filled, so a failed copy is still covered by
    // AuthorizationFreeItemSet. It cannot pass the allocated size, as there is one slot for each
    // packed entry.
    AuthorizationItem& out = set->items[set->count++];
    out.flags = item->flags;
    out.name = copyString(item->key);
    // One spare NUL after the bytes, so a value read as a C string stays inside its buffer.
    out.value = copyString(item->value);
    // Leaves out the spare NUL: a three-byte value has length 3 in a four-byte buffer.
    out.valueLength = item->value.size();
    if (out.name == nullptr || out.value == nullptr) {
      AuthorizationFreeItemSet(set);
      return errAuthorizationInternal;
    }
  }
  *info = set;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set) {
  if (set == nullptr) return errAuthorizationInvalidSet;
  for (uint32_t i = 0; i < set->count; ++i) {
    std::free(const_cast<char*>(set->items[i].name));
    if (set->items[i].value != nullptr) {
      std::memset(set->items[i].value, 0, set->items[i].valueLength);
      std::free(set->items[i].value);
    }
  }
  std::free(set->items);
  std::free(set);
  return errAuthorizationSuccess;
}

OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm* externalForm) {
  if (externalForm == nullptr) return errAuthorizationInvalidPointer;
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  std::lock_guard lock(authorization->mutex);
  OSStatus status = bind(*authorization);
  if (status != errAuthorizationSuccess) return status;
  auto reply = exchange(*authorization, wire::Frame(protocol::kExternalForm), status);
  if (!reply || status != errAuthorizationSuccess) return status;
  auto form = reply->get("form");
  // The copy below reads exactly 32 bytes, so a shorter form would be read past its end and a
  // longer one cut. Either is taken as a malformed answer and ends the connection.
  if (!form || form->size() != kAuthorizationExternalFormLength) {
    dropConnection(*authorization);
    return errAuthorizationInternal;
  }
  std::memcpy(externalForm->bytes, form->data(), kAuthorizationExternalFormLength);
  return errAuthorizationSuccess;
}

OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* externalForm,
                                             AuthorizationRef* authorization) {
  if (authorization == nullptr || externalForm == nullptr) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  auto* ref = new (std::nothrow) AuthorizationOpaqueRef;
  if (ref == nullptr) return errAuthorizationInternal;
  // Connects directly, since bind would register a new authorization instead of taking up an
  // existing one. No lock is needed: no other thread can know this reference yet.
  ref->fd = connectEngine();
  if (ref->fd < 0) {
    delete ref;
    return errAuthorizationInternal;
  }
  wire::Frame request(protocol::kImport);
  // The length is given explicitly because the handle may contain zero bytes.
  request.add("form", std::string_view(externalForm->bytes, kAuthorizationExternalFormLength));
  OSStatus status = errAuthorizationInternal;
  exchange(*ref, request, status);
  if (status != errAuthorizationSuccess) {
    // Still open when the engine answered with a refusal; after a failed exchange it is already
    // closed and -1.
    if (ref->fd >= 0) ::close(ref->fd);
    delete ref;
    return status;
  }
  ref->bound = true;
  *authorization = ref;
  return errAuthorizationSuccess;
}

}  // extern "C"
