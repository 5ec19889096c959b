/*
 * Checks ResponseVerifier from two independent sides: fixed answers made with the openssl tool,
 * and answers built on demand by the testing_support signer, which can spoil one chosen part. The
 * helpers turn either kind into an Input, the tables hand those to runCases, and runCases compares
 * the reason with the expected one. Each table case gets its own replay cache, which must stay
 * empty after a refusal. The replay tests do the opposite: a fixture holds one cache and a manual
 * clock, so that what one verification records decides the next. The remaining tests call the
 * expiry, key and comparison helpers directly.
 */
#include "daemon/service/response_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/clock.h"
#include "testing/signed_answer/signed_answer.h"

namespace zuzudaz {
namespace {

using namespace std::chrono_literals;
using testing_support::ExpiryZone;
using testing_support::SignedAnswer;
using testing_support::Tamper;
using Kind = ResponseVerifier::Kind;
using TimePoint = ResponseVerifier::TimePoint;

TimePoint at(int64_t secondsSince1970) { return TimePoint(std::chrono::seconds(secondsSince1970)); }

constexpr int64_t k2030 = 1'893'456'000;  // 2030-01-01T00:00:00Z

// Known answers, made with the openssl command-line tool and no code of this project, IV 00..0f:
//   key=$(printf '%-32s' "$SECRET" | head -c32 | xxd -p -c64)
//   printf '%s' "$PLAINTEXT" | openssl enc -aes-256-cbc -K $key -iv
//   000102030405060708090a0b0c0d0e0f
//     | base64 -w0                          (the part after "AAECAwQFBgcICQoLDA0ODw==:")
//   printf '%s' "$SIGNED_TEXT" | openssl dgst -sha256 -hmac "$SECRET" -binary | base64 -w0
// Sign-in: SECRET test-app-key, PLAINTEXT
//   TOKEN-abc|0f0e0d0c-aaaa-bbbb-cccc-111122223333|2030-01-01T00:00:00Z, SIGNED_TEXT
//   {"messageId":"TOKEN-abc","nonce":"0f0e0d0c-aaaa-bbbb-cccc-111122223333"}
constexpr const char* kSigninSecret = "test-app-key";
constexpr const char* kSigninNonce = "0f0e0d0c-aaaa-bbbb-cccc-111122223333";
constexpr const char* kSigninPlain =
    "TOKEN-abc|0f0e0d0c-aaaa-bbbb-cccc-111122223333|2030-01-01T00:00:00Z";
constexpr const char* kSigninMessageId =
    "AAECAwQFBgcICQoLDA0ODw==:4tFsOYBzz2HLmFGYLOKaHxAwPvziJiWYV3izsDOy0GaP9SuKRSVxihg+N8vyBIB45eD6U"
    "BjtTN8zs8qI0GmYMQ43mmFzKIkiMU82N9L4c28=";
constexpr const char* kSigninSignature = "LFJZ1Y1b6TepbK9JudNMmvNqFhZBCcZbKcLgzgBr1+w=";
// Unlock: SECRET device-secret-0123456789-ABCDEFGHIJ (35 characters, the AES key is its first
// 32), PLAINTEXT MSG-77|9a9b9c9d-0000-4000-8000-00000000abcd|2030-01-01T03:00:00+03:00,
// SIGNED_TEXT {"messageId":"MSG-77","userDeviceId":"ud-1a2b","deviceId":"SRV-DEV-9",
// "nonce":"9a9b9c9d-0000-4000-8000-00000000abcd"}
constexpr const char* kUnlockSecret = "device-secret-0123456789-ABCDEFGHIJ";
constexpr const char* kUnlockNonce = "9a9b9c9d-0000-4000-8000-00000000abcd";
constexpr const char* kUnlockMessageId =
    "AAECAwQFBgcICQoLDA0ODw==:UvaOTEGhsa9JpbgkNhxgB2XAHy/0qTrPXQQ5aTPrI7CMwsDa+4MZLebyGbP8H5PnbkiE8"
    "CDAyLI7ea+SuOzMHUbW8OKgleVX2cJt4VOQOaY=";
constexpr const char* kUnlockSignature = "R/5rduL1Lzn+4fMew2PiilZQDawEBrWYiRLwgUuoCqA=";
// Sign-in with a secret whose 33rd character takes two bytes, a nonce holding a bar and an
// expiry with fractional seconds and a negative offset (UTC 02:30:00); same commands with
// IV f0e1d2c3b4a5968778695a4b3c2d1e0f, key = the secret's first 32 bytes. SECRET
// 0123456789abcdef0123456789ABCDEF-schlüssel, PLAINTEXT
// SI-77|left|right|2030-01-01T00:00:00.250-02:30, SIGNED_TEXT
// {"messageId":"SI-77","nonce":"left|right"}
constexpr const char* kBarSecret = "0123456789abcdef0123456789ABCDEF-schl\xC3\xBCssel";
constexpr const char* kBarMessageId =
    "8OHSw7Sllod4aVpLPC0eDw==:+PyWlGN5RQ4+SjK1zhtz4DwXi+yIaV9UAxx/C4eHaySp5mzSQZ5QPibiXpFY5mhp";
constexpr const char* kBarSignature = "AMPcbPBsObi99KhoHFmPTaRU9sgtv2o/wjk7fD1lGEY=";

// The explicit length is needed because the first byte is zero: built from a plain C string, this
// would be empty. The two known answers whose header begins with "AAECAwQF" use the same IV.
const std::string kIv("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

// One verification's inputs.
struct Input {
  // Must fit the secret and the signature: it selects which text is signed, and for a sign-in also
  // the token that the message id is compared with.
  Kind kind;
  // An empty optional stands for an answer without the header, an empty string for a header
  // without a value; the verifier gives the same reason for both.
  std::optional<std::string> messageIdHeader;
  std::optional<std::string> signatureHeader;
  std::string secret;
  std::string nonce;
  // Passed in rather than read from a clock, so a case can sit exactly on a time limit.
  TimePoint now;
};

// Unpacks an Input for the static method. The cache stays a separate argument because its lifetime
// differs: one per case in runCases, one per test in the replay fixture.
std::optional<std::string> verify(const Input& in, ResponseVerifier::ReplayCache& seen) {
  return ResponseVerifier::verify(in.kind, in.messageIdHeader, in.signatureHeader, in.secret,
                                  in.nonce, in.now, seen);
}

// The known sign-in answer expires at k2030, so at k2030 + 300 it is already past its expiry and
// is taken only because of the 600 s grace.
Input signinKat() {
  return {Kind::signin("TOKEN-abc"),
          kSigninMessageId,
          kSigninSignature,
          kSigninSecret,
          kSigninNonce,
          at(k2030 + 300)};
}
// Keeps only `now` from the sign-in answer. That still fits: 03:00:00+03:00 is 00:00:00 UTC, so
// this answer too is 300 s past its expiry.
Input unlockKat() {
  Input in = signinKat();
  in.kind = Kind::unlock("ud-1a2b", "SRV-DEV-9");
  in.messageIdHeader = kUnlockMessageId;
  in.signatureHeader = kUnlockSignature;
  in.secret = kUnlockSecret;
  in.nonce = kUnlockNonce;
  return in;
}
Input barKat() {
  Input in = signinKat();
  in.kind = Kind::signin("SI-77");
  in.messageIdHeader = kBarMessageId;
  in.signatureHeader = kBarSignature;
  in.secret = kBarSecret;
  in.nonce = "left|right";
  // 00:00:00.250-02:30 is 02:30:00 UTC, as the fraction is dropped. If the offset after the
  // fraction were overlooked, the answer would count as 9599 s old and be refused as expired.
  in.now = at(k2030 + 2 * 3600 + 30 * 60 + 599);  // 599 s after the expiry
  return in;
}

// A fresh sign-in answer from the independent signer, expiring 300 s after kNow.
const TimePoint kNow = at(k2030 + 300);
constexpr const char* kToken = "SI-0123456789ABCDEF0123";
constexpr const char* kNonce = "5f0c2b1e-7d41-4c4e-9a5b-3f2e1d0c9b8a";

// The default good answer that cases copy and then change in one field. Its fixed IV makes the
// encrypted header the same on each run.
SignedAnswer signinAnswer() {
  SignedAnswer a;
  a.secret = kSigninSecret;
  a.messageId = kToken;
  a.nonce = kNonce;
  a.expiry = testing_support::expiryText(kNow + 300s);
  a.iv = kIv;
  return a;
}

// Carries the device ids that signedInput repeats in its Kind; both places must agree, or the
// signed texts differ and the signature is refused.
SignedAnswer unlockAnswer() {
  SignedAnswer a = signinAnswer();
  a.secret = kUnlockSecret;
  a.messageId = "UNL-1";
  a.unlock = SignedAnswer::Device{"ud-1a2b", "SRV-DEV-9"};
  a.iv.clear();  // random
  return a;
}

// The verification of `answer`, signed as `tamper` says, as the daemon would run it.
Input signedInput(const SignedAnswer& answer, Tamper tamper = Tamper::kNone) {
  testing_support::SignedHeaders h = testing_support::signAnswer(answer, tamper);
  // The expected token and nonce are the constants, not the answer's own fields. A case that
  // changes `a.messageId` therefore gets an answer for another sign-in, and has to replace `kind`
  // itself if it wants to be accepted.
  Kind kind = answer.unlock ? Kind::unlock("ud-1a2b", "SRV-DEV-9") : Kind::signin(kToken);
  return {kind, h.messageId, h.signature, answer.secret, kNonce, kNow};
}

// A message id header of `plaintext` with the last `dropBlocks` ciphertext blocks removed.
std::string truncatedHeader(const std::string& plaintext, size_t dropBlocks) {
  // Encrypting adds a whole pad, and dropping the last block takes that pad away again. The end of
  // the plaintext then stands where the pad is expected: 32 characters give 48 bytes of
  // ciphertext, and 32 remain after one dropped block.
  std::string header = testing_support::encryptedMessageIdHeader(
      plaintext, testing_support::aesKeyFor(kSigninSecret), kIv);
  std::string ciphertext = *platform::base64::decode(header.substr(header.find(':') + 1));
  // Only whole 16-byte blocks are removed, so the refusal comes from the pad check and not from a
  // partial block. `dropBlocks` must be smaller than the number of blocks, or nothing is left to
  // decrypt.
  ciphertext.resize(ciphertext.size() - 16 * dropBlocks);
  return platform::base64::encode(kIv) + ":" + platform::base64::encode(ciphertext);
}

// Signer and verifier get the same secret, so a refusal comes from how the AES key is derived and
// not from a disagreement about the secret.
Input signinWithSecret(const char* secret) {
  SignedAnswer a = signinAnswer();
  a.secret = secret;
  return signedInput(a);
}

Input signinWithExpiry(std::string expiry) {
  SignedAnswer a = signinAnswer();
  a.expiry = std::move(expiry);
  return signedInput(a);
}

// A sign-in answer whose message id header encrypts `plaintext`.
Input signinWithPlaintext(const std::string& plaintext) {
  // The signature still belongs to the unchanged answer and does not cover `plaintext`. This suits
  // only cases that are refused before the signature is looked at.
  Input in = signedInput(signinAnswer());
  in.messageIdHeader = testing_support::encryptedMessageIdHeader(
      plaintext, testing_support::aesKeyFor(kSigninSecret), kIv);
  return in;
}

// `input` is a function so that the answer is built inside runCases, under the trace that names
// the case.
struct Case {
  const char* name;
  std::function<Input()> input;
  const char* reason;  // nullptr: genuine
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case: many cases share kToken or a known message id, and with a common
    // cache the second accepted one would be refused as a replay.
    ResponseVerifier::ReplayCache seen;
    std::optional<std::string> reason = verify(c.input(), seen);
    if (c.reason) {
      EXPECT_EQ(reason, std::optional<std::string>(c.reason));
      // The id is recorded by the last check in verify. An earlier recording would let a refused
      // answer block the genuine one with the same id.
      EXPECT_EQ(seen.size(), 0u) << "a refused answer was recorded";
    } else {
      EXPECT_EQ(reason, std::nullopt);
      // Acceptance must leave its mark, otherwise the same answer could be used a second time.
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

// Compares the plaintext itself, so a fault in key derivation or decryption shows here, apart from
// the nonce, expiry and signature checks that verify adds.
TEST(ResponseVerifierTest, KnownAnswersDecrypt) {
  EXPECT_EQ(ResponseVerifier::decryptMessageId(kSigninMessageId, kSigninSecret), kSigninPlain);
  EXPECT_EQ(ResponseVerifier::decryptMessageId(kUnlockMessageId, kUnlockSecret),
            "MSG-77|9a9b9c9d-0000-4000-8000-00000000abcd|2030-01-01T03:00:00+03:00");
  EXPECT_EQ(ResponseVerifier::decryptMessageId(kBarMessageId, kBarSecret),
            "SI-77|left|right|2030-01-01T00:00:00.250-02:30");
}

TEST(ResponseVerifierTest, AcceptsGenuineAnswers) {
  runCases({
      {"sign-in known answer", signinKat, nullptr},
      {"sign-in token in another letter case",
       [] {
         Input in = signinKat();
         // The token is compared without regard to case, while the signed text is built from the
         // decrypted id "TOKEN-abc". The token's spelling therefore does not reach the HMAC.
         in.kind = Kind::signin("token-ABC");
         return in;
       },
       nullptr},
      {"unlock known answer, user-device id given upper-case",
       [] {
         Input in = unlockKat();
         // Accepted because signedText lower-cases the user-device id before signing: "UD-1A2B"
         // becomes the "ud-1a2b" of the known answer.
         in.kind = Kind::unlock("UD-1A2B", "SRV-DEV-9");
         return in;
       },
       nullptr},
      {"secret longer than 32 characters, nonce with a bar, offset with fraction", barKat, nullptr},
      {"fresh sign-in answer from the signer", [] { return signedInput(signinAnswer()); }, nullptr},
      {"fresh unlock answer from the signer", [] { return signedInput(unlockAnswer()); }, nullptr},
      {"message id header with leading colons",
       [] {
         Input in = signinKat();
         in.messageIdHeader = "::" + *in.messageIdHeader;
         return in;
       },
       nullptr},
      {"token differing from a non-ASCII message id only in case",
       [] {
         SignedAnswer a = signinAnswer();
         // The literal is split because a hex escape takes in all hex digits that follow: "\x84BC"
         // would be read as one escape. The same holds for the token below.
         a.messageId =
             "\xC3\x84"
             "BC-1";  // "ÄBC-1"
         Input in = signedInput(a);
         in.kind = Kind::signin(
             "\xC3\xA4"
             "bc-1");  // "äbc-1"
         return in;
       },
       nullptr},
      {"expired exactly 600 s ago",
       [] {
         SignedAnswer a = signinAnswer();
         // The limit is inclusive. verify refuses an expiry earlier than now - 600 s, and this one
         // is equal to it; the refusal table has the neighbour at 601 s.
         a.expiry = testing_support::expiryText(kNow - 600s);
         return signedInput(a);
       },
       nullptr},
      {"expiry far beyond the clock's range",
       [] {
         SignedAnswer a = signinAnswer();
         // parseExpiry clamps this to the end of the clock's range. An overflow could instead turn
         // it into a time long past and have the answer refused.
         a.expiry = "9999-12-31T23:59:59Z";
         return signedInput(a);
       },
       nullptr},
      {"expiry written as a local time with its offset",
       [] {
         SignedAnswer a = signinAnswer();
         // Offset -05:30, 590 s past the expiry. Read as UTC the local time would seem another
         // 19800 s older, so the case passes only when the offset is applied.
         a.expiry = testing_support::expiryText(kNow - 590s, ExpiryZone::kOffset, -(5 * 60 + 30));
         return signedInput(a);
       },
       nullptr},
  });
}

// The groups follow the order of the checks in verify, which returns at the first failure. An
// input must therefore pass all checks before the one it aims at, and reordering those checks can
// change the reasons expected here.
TEST(ResponseVerifierTest, RefusesEachFaultWithItsReason) {
  const char* kMissing = "missing signature headers";
  const char* kNoDecrypt = "message id does not decrypt";
  const char* kSignature = "signature mismatch";
  runCases({
      {"no message id header", [] { return signedInput(signinAnswer(), Tamper::kOmitMessageId); },
       kMissing},
      {"no signature header", [] { return signedInput(signinAnswer(), Tamper::kOmitSignature); },
       kMissing},
      {"empty message id header",
       [] { return signedInput(signinAnswer(), Tamper::kEmptyMessageId); }, kMissing},
      {"empty signature header",
       [] { return signedInput(signinAnswer(), Tamper::kEmptySignature); }, kMissing},

      {"encrypted with another key",
       [] { return signedInput(signinAnswer(), Tamper::kEncryptWithOtherKey); }, kNoDecrypt},
      {"IV of 15 bytes", [] { return signedInput(signinAnswer(), Tamper::kIv15); }, kNoDecrypt},
      {"IV of 17 bytes", [] { return signedInput(signinAnswer(), Tamper::kIv17); }, kNoDecrypt},
      {"empty ciphertext", [] { return signedInput(signinAnswer(), Tamper::kEmptyCiphertext); },
       kNoDecrypt},
      {"no colon", [] { return signedInput(signinAnswer(), Tamper::kNoColon); }, kNoDecrypt},
      {"a second colon after the first",
       [] {
         Input in = signinKat();
         // Gives "IV::ciphertext". The split is at the first colon after the IV, so the second
         // piece starts with a colon and is not Base64.
         in.messageIdHeader->insert(in.messageIdHeader->find(':'), ":");
         return in;
       },
       kNoDecrypt},
      {"colons only",
       [] {
         Input in = signinKat();
         in.messageIdHeader = ":::";
         return in;
       },
       kNoDecrypt},
      {"ciphertext in Base64 with a line break",
       [] {
         Input in = signinKat();
         // The 16-byte IV takes 24 Base64 characters and the colon stands at index 24, so index 40
         // lies inside the ciphertext.
         in.messageIdHeader->insert(40, "\n");
         return in;
       },
       kNoDecrypt},
      {"two-byte character in the secret's first 32",
       [] { return signinWithSecret("test-\xC3\xA4pp-key"); }, kNoDecrypt},
      {"two-byte character as the secret's 32nd",
       [] { return signinWithSecret("0123456789abcdef0123456789ABCDE\xC3\xA9"); }, kNoDecrypt},
      // CR LF is one character of two bytes, so the key comes out 33 bytes long.
      {"CR LF in the secret", [] { return signinWithSecret("te\r\nst-app-key"); }, kNoDecrypt},
      {"ciphertext cut to whole blocks, last byte not a pad",
       [] {
         Input in = signedInput(signinAnswer());
         // Without its pad block the text ends in "Z", byte value 90. A PKCS#7 pad byte here must
         // be from 1 to 16, so the final decryption step fails.
         in.messageIdHeader = truncatedHeader("0123456789abcdef0123456789abcdeZ", 1);
         return in;
       },
       kNoDecrypt},
      {"pad bytes that disagree (03 02)",
       [] {
         Input in = signedInput(signinAnswer());
         // Six characters filled up to 30, plus the two pad bytes, make exactly two blocks. The
         // last byte claims two bytes of value 2, but the one before it is 3. The text has two
         // bars, so a check of the last byte alone would let it through to "nonce mismatch".
         std::string plaintext = "a|b|c-";
         plaintext.resize(30, 'x');
         in.messageIdHeader = truncatedHeader(plaintext + "\x03\x02", 1);
         return in;
       },
       kNoDecrypt},
      {"message id that is not UTF-8",
       [] {
         // The padding is right and decryption succeeds; the answer is refused by the UTF-8 check
         // on the plaintext, which reports the same reason.
         return signinWithPlaintext(std::string("SI-\xFF|") + kNonce + "|2030-01-01T00:10:00Z");
       },
       kNoDecrypt},

      {"two fields", [] { return signinWithPlaintext(std::string(kToken) + "|" + kNonce); },
       "malformed message id"},
      {"no bar at all", [] { return signinWithPlaintext(kToken); }, "malformed message id"},

      {"another nonce of the same length",
       [] { return signedInput(signinAnswer(), Tamper::kWrongNonce); }, "nonce mismatch"},
      {"request nonce longer than the message's",
       [] {
         Input in = signedInput(signinAnswer());
         in.nonce += "0";
         return in;
       },
       "nonce mismatch"},
      {"request nonce only the first part of a nonce with a bar",
       [] {
         Input in = barKat();
         // The message's nonce runs from the first bar to the last, so it is "left|right".
         // Splitting at each bar would yield "left" and wrongly accept this request.
         in.nonce = "left";
         return in;
       },
       "nonce mismatch"},

      {"expired 601 s ago",
       [] { return signinWithExpiry(testing_support::expiryText(kNow - 601s)); }, "expired"},
      {"expired 601 s ago, written with an offset",
       [] {
         return signinWithExpiry(
             testing_support::expiryText(kNow - 601s, ExpiryZone::kOffset, 150));
       },
       "expired"},
      {"expiry that is not a date", [] { return signinWithExpiry("soon"); }, "expired"},
      {"expiry with month 13", [] { return signinWithExpiry("2030-13-01T00:00:00Z"); }, "expired"},
      {"expiry of 18 characters", [] { return signinWithExpiry("2030-01-01T00:10:0"); }, "expired"},

      {"message id of another sign-in",
       [] {
         SignedAnswer a = signinAnswer();
         // Differs from kToken in the last digit only. The signature is made for this id and would
         // match, so it is the token comparison that refuses the answer.
         a.messageId = "SI-0123456789ABCDEF0124";
         return signedInput(a);
       },
       "message id is not this sign-in"},

      {"signature over other text",
       [] { return signedInput(signinAnswer(), Tamper::kSignOtherText); }, kSignature},
      {"signature with another secret",
       [] { return signedInput(signinAnswer(), Tamper::kSignWithOtherSecret); }, kSignature},
      {"signature with the space-padded key",
       [] {
         Input in = signedInput(signinAnswer());
         // The text is right but the HMAC key is the 32-byte AES key. The verifier signs with the
         // unpadded secret, and trailing spaces make a different HMAC key.
         in.signatureHeader =
             testing_support::signatureFor(testing_support::signedText(signinAnswer()),
                                           testing_support::aesKeyFor(kSigninSecret));
         return in;
       },
       kSignature},
      {"signature of 31 bytes",
       [] { return signedInput(signinAnswer(), Tamper::kSignatureTruncated); }, kSignature},
      {"signature with a blank",
       [] { return signedInput(signinAnswer(), Tamper::kSignatureWithSpace); }, kSignature},
      {"signature with a trailing line break",
       [] {
         Input in = signinKat();
         *in.signatureHeader += "\n";
         return in;
       },
       kSignature},
      {"signature without Base64 padding",
       [] { return signedInput(signinAnswer(), Tamper::kSignatureUnpadded); }, kSignature},
      {"unlock for another server device",
       [] {
         Input in = unlockKat();
         // The server device id is not part of the encrypted message id; it is bound to the answer
         // through the signed text alone, hence the signature reason.
         in.kind = Kind::unlock("ud-1a2b", "SRV-DEV-8");
         return in;
       },
       kSignature},
      {"unlock whose server device id differs in case",
       [] {
         Input in = unlockKat();
         // Unlike the user-device id, the server device id goes into the signed text as it is, so
         // its letter case counts.
         in.kind = Kind::unlock("ud-1a2b", "srv-dev-9");
         return in;
       },
       kSignature},
      {"unlock answer offered as a sign-in approval",
       [] {
         Input in = unlockKat();
         // The token equals the answer's message id, so the sign-in check passes. The refusal
         // comes from the signed text, which for a sign-in lacks the two device ids.
         in.kind = Kind::signin("MSG-77");
         return in;
       },
       kSignature},
  });
}

TEST(ResponseVerifierTest, ParsesExpiries) {
  struct Row {
    const char* text;
    std::optional<int64_t> utc;  // seconds since 1970
  };
  // An offset counts only as exactly two non-empty pieces around colons: "+03", "+0300" and
  // "+03:00:00" have one, one and three and leave the time as UTC, while "+:03:30" loses its empty
  // piece and means 3 h 30 min. A minus moves the time later: -02:30 adds 9000 s. The row ending
  // in "--" has 20 characters, so it passes the length check and fails in the date parser.
  const Row rows[] = {
      {"2030-01-01T00:00:00Z", k2030},
      {"2030-01-01T00:00:00", k2030},
      {"2030-01-01T03:00:00+03:00", k2030},
      {"2030-01-01T00:00:00-02:30", k2030 + 9000},
      {"2030-01-01T03:00:00.999+03:00", k2030},
      {"2030-01-01T00:00:00+03", k2030},
      {"2030-01-01T00:00:00+0300", k2030},
      {"2030-01-01T00:00:00+03:00:00", k2030},
      {"2030-01-01T00:00:00Z+01:00", k2030 - 3600},
      {"2030-01-01T00:00:00+:03:30", k2030 - 3 * 3600 - 30 * 60},
      {"2024-02-29T12:00:00Z", 1'709'208'000},
      {"2030-01-01T00:00:0", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01 00:00:00Z", std::nullopt},
      {"30-01-01T00:00:00Z--", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<TimePoint> parsed = ResponseVerifier::parseExpiry(row.text);
    if (row.utc) {
      EXPECT_EQ(parsed, at(*row.utc));
    } else {
      EXPECT_EQ(parsed, std::nullopt);
    }
  }
  EXPECT_EQ(ResponseVerifier::parseExpiry("9999-12-31T23:59:59Z"), TimePoint::max());
  // The hours fit in 64 bits as seconds, about 3.6e17, but not as milliseconds. The product
  // saturates at the largest value, and the minus sign makes that the far future instead of
  // wrapping round.
  EXPECT_EQ(ResponseVerifier::parseExpiry("2030-01-01T00:00:00-99999999999999:00"),
            TimePoint::max());
}

TEST(ResponseVerifierTest, DerivesTheAesKeyFromTheFirst32Characters) {
  // Twelve characters are followed by 20 spaces.
  EXPECT_EQ(ResponseVerifier::aesKey("test-app-key"), "test-app-key                    ");
  EXPECT_EQ(ResponseVerifier::aesKey(kUnlockSecret), "device-secret-0123456789-ABCDEFG");
  // An empty text has the single boundary 0, which means no characters, so the key is all padding.
  EXPECT_EQ(ResponseVerifier::aesKey(""), std::string(32, ' '));
  // One character each, of two and three bytes: the key is longer than 32 bytes.
  EXPECT_EQ(ResponseVerifier::aesKey("ab\r\ncd"), "ab\r\ncd" + std::string(27, ' '));
  // The letter and its combining accent are one character of three bytes. With 31 spaces the key
  // has 34 bytes, and decryptMessageId refuses that length.
  EXPECT_EQ(ResponseVerifier::aesKey("e\xCC\x81"), "e\xCC\x81" + std::string(31, ' '));
}

TEST(ResponseVerifierTest, ComparesWholeByteStrings) {
  EXPECT_TRUE(ResponseVerifier::constantTimeEqual("", ""));
  // The length is given so that the strings reach beyond the zero byte. A comparison that stopped
  // there would also call the next pair equal.
  EXPECT_TRUE(ResponseVerifier::constantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ResponseVerifier::constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
  // Lengths are compared first because CRYPTO_memcmp takes one length for both sides. Both orders
  // are tried, so that neither a shorter nor a longer first argument passes as a prefix.
  EXPECT_FALSE(ResponseVerifier::constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ResponseVerifier::constantTimeEqual("abcd", "abc"));
}

class ResponseVerifierReplayTest : public ::testing::Test {
 protected:
  // A sign-in answer for `messageId`, valid for an hour from the clock's start.
  Input answer(const std::string& messageId, Tamper tamper = Tamper::kNone) {
    SignedAnswer a;
    a.secret = kSigninSecret;
    a.messageId = messageId;
    a.nonce = kNonce;
    a.expiry = testing_support::expiryText(start_ + 3600s);
    // The token is the answer's own message id, unlike in signedInput, so answers for different
    // ids can be accepted side by side in one cache.
    Input in{Kind::signin(messageId), {}, {}, kSigninSecret, kNonce, clock_.now()};
    testing_support::SignedHeaders h = testing_support::signAnswer(a, tamper);
    in.messageIdHeader = h.messageId;
    in.signatureHeader = h.signature;
    return in;
  }
  // Takes a copy and sets its time anew, so a test can keep one answer and present it again after
  // advancing the clock.
  std::optional<std::string> verifyNow(Input in) {
    in.now = clock_.now();
    return verify(in, seen_);
  }

  platform::ManualClock clock_;
  // Must be declared after `clock_`, because members are initialised in order of declaration and
  // this one reads the clock. It fixes the expiry, so answers made after an advance do not live
  // longer.
  const TimePoint start_ = clock_.now();
  ResponseVerifier::ReplayCache seen_;
};

TEST_F(ResponseVerifierReplayTest, RefusesAnAcceptedMessageIdFor1800Seconds) {
  Input first = answer("SI-A");
  ASSERT_EQ(verifyNow(first), std::nullopt);
  EXPECT_EQ(verifyNow(first), "replayed message");
  // Another answer (fresh IV) for the same id in another letter case is a replay too.
  Input other = answer("si-a");
  // The message id stays "si-a" and is signed as such; the token comparison ignores case, so the
  // answer gets as far as the cache, which stores ids lower-cased.
  other.kind = Kind::signin("SI-A");
  clock_.advance(1000s);
  EXPECT_EQ(verifyNow(other), "replayed message");
  // A refused replay does not extend the entry.
  clock_.advance(799s);
  EXPECT_EQ(verifyNow(first), "replayed message");
  clock_.advance(1s);
  // At exactly 1800 s the entry is dropped, since admit erases entries whose time is equal to now.
  // The answer itself is still valid, as it expires at 3600 s.
  EXPECT_EQ(verifyNow(first), std::nullopt);
}

TEST_F(ResponseVerifierReplayTest, RecordsNothingForARefusedAnswer) {
  // The signature is checked before the id is recorded, so a badly signed copy cannot use up the
  // id of the genuine answer that follows.
  EXPECT_EQ(verifyNow(answer("SI-B", Tamper::kSignWithOtherSecret)), "signature mismatch");
  EXPECT_EQ(verifyNow(answer("SI-B")), std::nullopt);
}

TEST_F(ResponseVerifierReplayTest, ForgetsIdsOnceTheirTimeHasPassed) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(verifyNow(answer("SI-" + std::to_string(i))), std::nullopt);
  EXPECT_EQ(seen_.size(), 5u);
  clock_.advance(1800s);
  // Old entries are erased only inside admit, so another answer has to reach the cache; advancing
  // the clock alone would leave the size at 5.
  ASSERT_EQ(verifyNow(answer("SI-LATER")), std::nullopt);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(ResponseVerifierReplayTest, AcceptsOneOfManyConcurrentCopies) {
  Input in = answer("SI-RACE");
  constexpr int kThreads = 8;
  // Holds the threads back until all have started, so that their calls to admit overlap as much as
  // possible.
  std::latch go(kThreads);
  std::atomic<int> accepted = 0, replayed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      // The threads only read `in` and share only the cache, whose lock covers both the search for
      // the id and its insertion. With two separate locked steps, two threads could both find the
      // id absent.
      std::optional<std::string> reason = verify(in, seen_);
      if (!reason) ++accepted;
      if (reason == "replayed message") ++replayed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  // Together with the single acceptance this accounts for all threads, so none was refused for
  // another reason.
  EXPECT_EQ(replayed, kThreads - 1);
}

}  // namespace
}  // namespace zuzudaz
