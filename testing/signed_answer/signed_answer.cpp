/*
 * Produces the two headers of a signed answer, or a version of them spoiled in one chosen way.
 * signAnswer() works on a copy of the answer: it settles the nonce and the IV, encrypts the
 * message id, signs the text, and applies a tamper at the stage where it belongs, so that the rest
 * of the answer stays correct. Both headers come from the same secret, but the cipher sees it
 * padded or cut to 32 bytes while the HMAC takes it whole. The small builders it uses are also
 * exported, keep no state between calls, and report bad sizes or OpenSSL failures by throwing.
 * expiryText() stands apart and formats the expiry that a caller puts into the answer.
 */
#include "testing/signed_answer/signed_answer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/base/ascii.h"

namespace testing_support {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// EVP_EncodeBlock writes four characters for every three bytes begun and then a NUL, hence the
// extra byte: a 16-byte IV needs 24 + 1. The resize drops the NUL again; empty data gives empty
// text.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hmac(std::string_view text, std::string_view secret) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  // An empty view may hold a null data pointer, so a zero-length key is given a real address; the
  // size passed on stays 0.
  static const unsigned char kNoKey = 0;
  const unsigned char* key = secret.empty() ? &kNoKey : bytes(secret);
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, secret.size(), bytes(text),
                 text.size(), out, sizeof out, &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string encrypt(std::string_view plaintext, std::string_view key, std::string_view iv) {
  if (key.size() != 32 || iv.size() != 16) throw std::invalid_argument("AES key or IV size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // Padding adds between 1 and 16 bytes, so 16 spare bytes are enough. For 20 bytes of plaintext,
  // Update writes 16 and Final another 16, and 32 of the 36 reserved bytes are kept.
  std::string out(plaintext.size() + 16, '\0');
  int n = 0, final = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &n, bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &final) != 1) {
    throw std::runtime_error("AES-256-CBC encryption failed");
  }
  out.resize(static_cast<size_t>(n + final));
  return out;
}

// The signed text with `colon` between each member's name and value.
std::string writeSignedText(const SignedAnswer& answer, std::string_view nonce,
                            std::string_view colon) {
  auto member = [&](std::string_view name, std::string_view value) {
    std::string m = "\"";
    m.append(name).append("\"").append(colon).append("\"").append(value).append("\"");
    return m;
  };
  std::string text = "{" + member("messageId", answer.messageId);
  if (answer.unlock) {
    text += "," + member("userDeviceId", platform::ascii::lower(answer.unlock->userDeviceId));
    text += "," + member("deviceId", answer.unlock->serverDeviceId);
  }
  text += "," + member("nonce", nonce) + "}";
  return text;
}

// Gives a nonce that differs from the input in any case: "ab0" becomes "ab1", "abc" becomes "ab0",
// and an empty one becomes "x".
std::string otherNonce(std::string nonce) {
  if (nonce.empty()) return "x";
  nonce.back() = nonce.back() == '0' ? '1' : '0';
  return nonce;
}

}  // namespace

// An absent member gets no entry at all, while an empty one gets an entry with empty text, so the
// two cases stay distinct for the receiver.
std::map<std::string, std::string> SignedHeaders::asMap() const {
  std::map<std::string, std::string> headers;
  if (messageId) headers[kMessageIdHeaderName] = *messageId;
  if (signature) headers[kMessageSignatureHeaderName] = *signature;
  return headers;
}

std::string messageIdPlaintext(const SignedAnswer& answer) {
  return answer.messageId + "|" + answer.nonce + "|" + answer.expiry;
}

std::string signedText(const SignedAnswer& answer) {
  return writeSignedText(answer, answer.nonce, ":");
}

std::string aesKeyFor(std::string_view secret) {
  std::string key(secret);
  // Appending before cutting leaves at least 32 bytes for any secret: a 12-byte one grows to 44
  // and keeps 20 blanks, a 40-byte one grows to 72 and loses its own tail.
  key.append(32, ' ');
  key.resize(32);
  return key;
}

std::string encryptedMessageIdHeader(std::string_view plaintext, std::string_view key,
                                     std::string_view iv) {
  return base64(iv) + ":" + base64(encrypt(plaintext, key, iv));
}

std::string signatureFor(std::string_view text, std::string_view secret) {
  return base64(hmac(text, secret));
}

SignedHeaders signAnswer(const SignedAnswer& original, Tamper tamper) {
  SignedAnswer answer = original;
  // Changed in the copy before either header is built, so both carry the same wrong nonce and
  // still agree with each other.
  if (tamper == Tamper::kWrongNonce) answer.nonce = otherNonce(answer.nonce);

  std::string iv = answer.iv;
  if (iv.empty()) {
    iv.resize(16);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16) != 1) {
      throw std::runtime_error("no random bytes");
    }
  }
  if (iv.size() != 16) throw std::invalid_argument("the IV must be empty or 16 bytes");

  std::string key = aesKeyFor(answer.secret);
  if (tamper == Tamper::kEncryptWithOtherKey) {
    // Only the cipher key is altered; the HMAC below takes its key from the secret, so the
    // signature still matches.
    for (char& c : key) c = static_cast<char>(c ^ 0x01);
  }
  std::string ciphertext = encrypt(messageIdPlaintext(answer), key, iv);

  // Encryption has already used the real IV. Only the copy that is written out gets the wrong
  // length, as encrypt() would reject any size but 16.
  std::string shownIv = iv;
  if (tamper == Tamper::kIv15) shownIv.resize(15);
  if (tamper == Tamper::kIv17) shownIv.push_back('\x10');
  if (tamper == Tamper::kEmptyCiphertext) ciphertext.clear();
  std::string separator = tamper == Tamper::kNoColon ? "" : ":";

  SignedHeaders headers;
  headers.messageId = base64(shownIv) + separator + base64(ciphertext);

  std::string text = tamper == Tamper::kSignOtherText ? writeSignedText(answer, answer.nonce, ": ")
                                                      : signedText(answer);
  std::string macKey = answer.secret;
  // The cipher key was derived earlier, so the message id still decrypts with the right secret.
  if (tamper == Tamper::kSignWithOtherSecret) macKey += "x";
  std::string mac = hmac(text, macKey);
  // 31 bytes encode to 44 characters just as 32 do, with two "=" instead of one, so the fault
  // shows in the decoded length and not in the length of the text.
  if (tamper == Tamper::kSignatureTruncated) mac.resize(31);
  std::string signature = base64(mac);
  if (tamper == Tamper::kSignatureWithSpace) signature.insert(signature.size() / 2, " ");
  if (tamper == Tamper::kSignatureUnpadded) {
    while (!signature.empty() && signature.back() == '=') signature.pop_back();
  }
  headers.signature = signature;

  // Leaving out or emptying a header comes last, because it replaces a finished value; the other
  // tampers have taken effect by now and fall to the default.
  switch (tamper) {
    case Tamper::kOmitMessageId:
      headers.messageId.reset();
      break;
    case Tamper::kOmitSignature:
      headers.signature.reset();
      break;
    case Tamper::kEmptyMessageId:
      headers.messageId = "";
      break;
    case Tamper::kEmptySignature:
      headers.signature = "";
      break;
    default:
      break;
  }
  return headers;
}

std::string expiryText(platform::Clock::TimePoint at, ExpiryZone zone, int offsetMinutes,
                       bool fractionalSeconds) {
  using namespace std::chrono;
  auto local = at;
  if (zone == ExpiryZone::kOffset) local += minutes(offsetMinutes);
  // Rounds down rather than towards zero, so a time before 1970 still gives the right day and a
  // time of day that is not negative.
  auto ms = floor<milliseconds>(local);
  auto day = floor<days>(ms);
  year_month_day date(day);
  hh_mm_ss<milliseconds> time(ms - day);

  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = text;
  if (fractionalSeconds) {
    std::snprintf(text, sizeof text, ".%03d", static_cast<int>(time.subseconds().count()));
    out += text;
  }
  switch (zone) {
    case ExpiryZone::kZ:
      out += "Z";
      break;
    case ExpiryZone::kOffset: {
      // The sign is printed on its own, so hours and minutes come from the absolute value: -150
      // gives '-', 150 / 60 = 2 and 150 % 60 = 30, written "-02:30".
      int magnitude = std::abs(offsetMinutes);
      std::snprintf(text, sizeof text, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                    magnitude % 60);
      out += text;
      break;
    }
    case ExpiryZone::kNone:
      break;
  }
  return out;
}

}  // namespace testing_support
