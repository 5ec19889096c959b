#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/base/clock.h"

namespace zuzudaz {

// Checks the signed answers of the identity service that release a Mac password on their own: the
// approval of a QR sign-in and the approval of a remote unlock. Such an answer carries an
// AES-256-CBC encrypted message id ("id|nonce|expiry") and an HMAC-SHA256 over a short text that
// binds the message id to the request's nonce (and, for an unlock, to this device). The verifier
// never logs and never throws; the caller logs the reason it gives.
class ResponseVerifier {
 public:
  using TimePoint = platform::Clock::TimePoint;

  // Answer headers that carry the encrypted message id and the signature.
  static constexpr const char* kMessageIdHeader = "Rorezov-Message-Id";
  static constexpr const char* kSignatureHeader = "Rorezov-Message-Signature";

  // What a signed answer belongs to; selects the signed text and the extra check.
  struct Kind {
    struct Signin {
      std::string token;
    };
    struct Unlock {
      std::string userDeviceId;
      std::string serverDeviceId;
    };
    std::variant<Signin, Unlock> value;

    static Kind signin(std::string token) { return Kind{Signin{std::move(token)}}; }
    static Kind unlock(std::string userDeviceId, std::string serverDeviceId) {
      return Kind{Unlock{std::move(userDeviceId), std::move(serverDeviceId)}};
    }
  };

  // Message ids of accepted answers (lower-cased), each remembered until 1800 s after its
  // acceptance so that a captured answer cannot be played back. The daemon's wiring makes the
  // one cache of the daemon's clients; tests hand a verification a cache of their own.
  class ReplayCache {
   public:
    // Drops the entries whose time has come, then records `key` until now + 1800 s. False, and the
    // entry left unchanged, when `key` is already recorded.
    bool admit(const std::string& key, TimePoint now);
    // Number of remembered ids.
    size_t size() const;

   private:
    mutable std::mutex seenLock_;
    std::unordered_map<std::string, TimePoint> seen_;
  };

  // Nothing when the answer is genuine and fresh (and then its message id is recorded in `seen`),
  // else the reason: "missing signature headers", "message id does not decrypt", "malformed
  // message id", "nonce mismatch", "expired", "message id is not this sign-in", "signature
  // mismatch" or "replayed message". `secret` is the application key for a sign-in answer and the
  // user's device secret for an unlock answer; `nonce` is the one sent with the request.
  static std::optional<std::string> verify(const Kind& kind,
                                           const std::optional<std::string>& messageIdHeader,
                                           const std::optional<std::string>& signatureHeader,
                                           std::string_view secret, std::string_view nonce,
                                           TimePoint now, ReplayCache& seen);

  // The message id text of a header "Base64(IV):Base64(ciphertext)", or nothing when the header is
  // malformed, the key derived from `secret` is unusable, or the text is not UTF-8.
  static std::optional<std::string> decryptMessageId(std::string_view header,
                                                     std::string_view secret);

  // AES key material: the UTF-8 bytes of the secret's first 32 characters (as a person counts
  // them), padded with spaces to 32 characters. Longer than 32 bytes when one of those characters
  // takes more than one byte; such a key is refused. Ill-formed UTF-8 counts as U+FFFD.
  static std::string aesKey(std::string_view secret);

  // The expiry field "yyyy-MM-ddTHH:mm:ss" (UTC) optionally followed by anything and a "+hh:mm" or
  // "-hh:mm" offset, as a point in time; nothing when the date part does not parse. Times beyond
  // the clock's range are clamped to its ends.
  static std::optional<TimePoint> parseExpiry(std::string_view expiry);

  // Whether the two byte strings are equal; when the lengths agree every byte is compared.
  static bool constantTimeEqual(std::string_view a, std::string_view b);
};

}  // namespace zuzudaz
