/*
 * Checks the producer against fixed headers, then its random IV, its missing and empty headers,
 * and its expiry texts. The fixed rows pass a set IV, which makes the ciphertext repeatable;
 * without one, only the signature could be compared.
 */
#include "testing/signed_answer/signed_answer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using TimePoint = platform::Clock::TimePoint;

// Answers made with the openssl command-line tool, independent of this code:
//   key=$(printf '%-32s' "$SECRET" | head -c32 | xxd -p -c64)
//   printf '%s' "$PLAINTEXT" | openssl enc -aes-256-cbc -K $key -iv $IV | base64 -w0
//   printf '%s' "$SIGNED_TEXT" | openssl dgst -sha256 -hmac "$SECRET" -binary | base64 -w0
// with the plaintext "messageId|nonce|expiry" and the signed text of each row.
struct Known {
  const char* name;
  SignedAnswer answer;
  const char* messageIdHeader;
  const char* signatureHeader;
};

// The explicit length is needed because the first byte is NUL: without it the string would be
// empty, signAnswer() would draw a random IV, and the fixed headers would never match.
const std::string kIv0("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
const std::string kIv1("\xf0\xe1\xd2\xc3\xb4\xa5\x96\x87\x78\x69\x5a\x4b\x3c\x2d\x1e\x0f", 16);

TEST(SignedAnswerTest, ReproducesAnswersMadeWithTheOpensslTool) {
  // The secrets are 12, 35 and more than 32 bytes long, so the rows cover both padding and cutting
  // of the cipher key while the HMAC uses the whole secret. In the last row the non-ASCII bytes
  // lie behind the cut.
  const Known rows[] = {
      {"sign-in",
       {"test-app-key", "TOKEN-abc", "0f0e0d0c-aaaa-bbbb-cccc-111122223333", "2030-01-01T00:00:00Z",
        std::nullopt, kIv0},
       "AAECAwQFBgcICQoLDA0ODw==:4tFsOYBzz2HLmFGYLOKaHxAwPvziJiWYV3izsDOy0GaP9SuKRSVxihg+N8vyBIB45e"
       "D6UBjtTN8zs8qI0GmYMQ43mmFzKIkiMU82N9L4c28=",
       "LFJZ1Y1b6TepbK9JudNMmvNqFhZBCcZbKcLgzgBr1+w="},
      // Signed text {"messageId":"MSG-77","userDeviceId":"ud-1a2b","deviceId":"SRV-DEV-9",
      // "nonce":"9a9b9c9d-0000-4000-8000-00000000abcd"}; the user-device id is given upper-case.
      {"unlock",
       {"device-secret-0123456789-ABCDEFGHIJ", "MSG-77", "9a9b9c9d-0000-4000-8000-00000000abcd",
        "2030-01-01T03:00:00+03:00", SignedAnswer::Device{"UD-1A2B", "SRV-DEV-9"}, kIv0},
       "AAECAwQFBgcICQoLDA0ODw==:UvaOTEGhsa9JpbgkNhxgB2XAHy/0qTrPXQQ5aTPrI7CMwsDa+4MZLebyGbP8H5Pnbk"
       "iE8CDAyLI7ea+SuOzMHUbW8OKgleVX2cJt4VOQOaY=",
       "R/5rduL1Lzn+4fMew2PiilZQDawEBrWYiRLwgUuoCqA="},
      {"nonce with a bar, secret longer than 32 bytes",
       {"0123456789abcdef0123456789ABCDEF-schl\xC3\xBCssel", "SI-77", "left|right",
        "2030-01-01T00:00:00.250-02:30", std::nullopt, kIv1},
       "8OHSw7Sllod4aVpLPC0eDw==:+PyWlGN5RQ4+SjK1zhtz4DwXi+yIaV9UAxx/C4eHaySp5mzSQZ5QPibiXpFY5mhp",
       "AMPcbPBsObi99KhoHFmPTaRU9sgtv2o/wjk7fD1lGEY="},
  };
  for (const Known& row : rows) {
    SCOPED_TRACE(row.name);
    SignedHeaders headers = signAnswer(row.answer);
    EXPECT_EQ(headers.messageId, row.messageIdHeader);
    EXPECT_EQ(headers.signature, row.signatureHeader);
    // The header names are spelled out instead of taken from the constants, so that a changed
    // constant fails here.
    EXPECT_EQ(headers.asMap(), (std::map<std::string, std::string>{
                                   {"Rorezov-Message-Id", row.messageIdHeader},
                                   {"Rorezov-Message-Signature", row.signatureHeader}}));
  }
}

TEST(SignedAnswerTest, DrawsAFreshIvPerAnswer) {
  SignedAnswer answer{"k", "SI-1", "n", "2030-01-01T00:00:00Z", std::nullopt, ""};
  SignedHeaders a = signAnswer(answer), b = signAnswer(answer);
  // The IV goes into the message id header only and is not part of the signed text, so a new one
  // changes the first header and leaves the signature equal.
  EXPECT_NE(a.messageId, b.messageId);
  EXPECT_EQ(a.signature, b.signature);
}

TEST(SignedAnswerTest, LeavesOutOrEmptiesHeaders) {
  SignedAnswer answer{"k", "SI-1", "n", "2030-01-01T00:00:00Z", std::nullopt, kIv0};
  EXPECT_EQ(signAnswer(answer, Tamper::kOmitMessageId).asMap().count("Rorezov-Message-Id"), 0u);
  EXPECT_EQ(signAnswer(answer, Tamper::kOmitSignature).asMap().count("Rorezov-Message-Signature"),
            0u);
  // Comparing the optional with "" also proves that the header is present, since an absent one
  // equals no text.
  EXPECT_EQ(signAnswer(answer, Tamper::kEmptyMessageId).messageId, "");
  EXPECT_EQ(signAnswer(answer, Tamper::kEmptySignature).signature, "");
}

TEST(SignedAnswerTest, WritesExpiries) {
  // 2030-01-01T00:00:00.250Z
  const TimePoint t = TimePoint(std::chrono::seconds(1'893'456'000)) + 250ms;
  // The 250 ms are cut off, not rounded, when no fraction is asked for.
  EXPECT_EQ(expiryText(t), "2030-01-01T00:00:00Z");
  EXPECT_EQ(expiryText(t, ExpiryZone::kNone), "2030-01-01T00:00:00");
  EXPECT_EQ(expiryText(t, ExpiryZone::kZ, 0, true), "2030-01-01T00:00:00.250Z");
  EXPECT_EQ(expiryText(t, ExpiryZone::kOffset, 180), "2030-01-01T03:00:00+03:00");
  // Midnight less 150 minutes is 21:30 on the day before, so the date, month and year must all
  // step back with the time.
  EXPECT_EQ(expiryText(t, ExpiryZone::kOffset, -150, true), "2029-12-31T21:30:00.250-02:30");
}

}  // namespace
}  // namespace testing_support
