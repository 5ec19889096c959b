#pragma once

// The identity service's side of a signed answer, for tests and the stand-in service. Written on
// its own (not with the daemon's verifier) so that a test checks the verifier against an
// independent producer. A signed answer is the normal answer body plus two headers: the message
// id "id|nonce|expiry", AES-256-CBC encrypted and written "Base64(IV):Base64(ciphertext)", and a
// Base64 HMAC-SHA256 over a short text that binds the message id to the request's nonce (and, for
// an unlock, to the device). The body itself is not signed.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

namespace testing_support {

inline constexpr const char* kMessageIdHeaderName = "Rorezov-Message-Id";
inline constexpr const char* kMessageSignatureHeaderName = "Rorezov-Message-Signature";

// What the service puts into a signed answer.
struct SignedAnswer {
  // The application key for a sign-in answer, the user's device secret for an unlock answer. Keep
  // the first 32 characters one byte each: the key is (secret + 32 spaces) cut to 32 bytes.
  std::string secret;
  // The sign-in token for a sign-in answer; a fresh id (such as "UNL-1") for an unlock answer.
  std::string messageId;
  // The nonce the daemon sent with its request. May contain "|".
  std::string nonce;
  // The expiry field as written into the message id; see expiryText(). A stale answer is one
  // whose expiry lies more than 600 s before the daemon's clock.
  std::string expiry;
  // Present for an unlock answer: the user-device id (signed with A-Z lower-cased; the service's
  // ids are ASCII) and the server's id of the device (signed as it is). Absent for a sign-in.
  struct Device {
    std::string userDeviceId;
    std::string serverDeviceId;
  };
  std::optional<Device> unlock;
  // The 16-byte initialisation vector; empty for fresh random bytes. (Malformed vectors: Tamper.)
  std::string iv;
};

// Ways to spoil a signed answer, one at a time.
enum class Tamper {
  kNone,
  kOmitMessageId,        // no message id header
  kOmitSignature,        // no signature header
  kEmptyMessageId,       // message id header of empty text
  kEmptySignature,       // signature header of empty text
  kEncryptWithOtherKey,  // encrypted with a key that differs from the right one in every byte
  kIv15,                 // initialisation vector of 15 bytes
  kIv17,                 // initialisation vector of 17 bytes
  kEmptyCiphertext,      // "Base64(IV):" followed by nothing
  kNoColon,              // "Base64(IV)Base64(ciphertext)"
  kWrongNonce,           // message id and signed text carry the nonce with its last byte changed
  kSignOtherText,        // signed text written with a blank after every colon
  kSignWithOtherSecret,  // HMAC key other than the secret
  kSignatureTruncated,   // Base64 of the first 31 bytes of the HMAC
  kSignatureWithSpace,   // a blank inside the Base64 text
  kSignatureUnpadded,    // Base64 without its "=" padding
};

// The two headers of a signed answer; an absent member is a header that is not sent.
struct SignedHeaders {
  std::optional<std::string> messageId;
  std::optional<std::string> signature;
  // Header name -> value, for the headers that are sent.
  std::map<std::string, std::string> asMap() const;
};

// The headers of `answer`, spoiled as `tamper` says. Throws std::invalid_argument when `iv` is
// neither empty nor 16 bytes.
SignedHeaders signAnswer(const SignedAnswer& answer, Tamper tamper = Tamper::kNone);

// Building blocks, for tests that assemble a header by hand.
// "messageId|nonce|expiry".
std::string messageIdPlaintext(const SignedAnswer& answer);
// The signed text: {"messageId":"…","nonce":"…"} for a sign-in, {"messageId":"…",
// "userDeviceId":"…","deviceId":"…","nonce":"…"} for an unlock; no blanks, no escaping.
std::string signedText(const SignedAnswer& answer);
// (secret + 32 spaces) cut to 32 bytes.
std::string aesKeyFor(std::string_view secret);
// "Base64(iv):Base64(AES-256-CBC(key, iv, plaintext) with PKCS#7 padding)".
std::string encryptedMessageIdHeader(std::string_view plaintext, std::string_view key,
                                     std::string_view iv);
// Base64 of HMAC-SHA256 over `text` with the bytes of `secret` as the key.
std::string signatureFor(std::string_view text, std::string_view secret);

// How the expiry field ends.
enum class ExpiryZone {
  kZ,       // "yyyy-MM-ddTHH:mm:ssZ"
  kOffset,  // local time at `offsetMinutes` from UTC, then "+hh:mm" or "-hh:mm"
  kNone,    // "yyyy-MM-ddTHH:mm:ss"
};
// The expiry field for the point in time `at`; `fractionalSeconds` adds ".fff" after the seconds.
std::string expiryText(platform::Clock::TimePoint at, ExpiryZone zone = ExpiryZone::kZ,
                       int offsetMinutes = 0, bool fractionalSeconds = false);

}  // namespace testing_support
