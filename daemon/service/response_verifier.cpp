#include "daemon/service/response_verifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/utf8.h"
#include "platform/text/icu.h"
#include "platform/text/text.h"

namespace zuzudaz {
namespace {

using TimePoint = ResponseVerifier::TimePoint;

// An accepted message id stays refused as a replay this long.
constexpr auto kReplayWindow = std::chrono::seconds(1800);
// How far past its expiry an answer is still taken.
constexpr auto kExpiryGrace = std::chrono::seconds(600);
constexpr size_t kKeyLength = 32;
constexpr size_t kIvLength = 16;

// Byte offsets of the character (extended grapheme cluster) boundaries of valid UTF-8 text, from
// 0, stopping after `limit` characters. Nothing when the segmentation is not available.
std::optional<std::vector<size_t>> characterBoundaries(std::string_view text, size_t limit) {
  const platform::text::icu::Common& icu = platform::text::icu::common();
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale's rules.
  UBreakIterator* it = icu.breakOpen(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_FAILURE(status) || it == nullptr) {
    if (it != nullptr) icu.breakClose(it);
    return std::nullopt;
  }
  UText* ut = icu.textOpenUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    icu.breakClose(it);
    return std::nullopt;
  }
  icu.breakSetUText(it, ut, &status);
  std::optional<std::vector<size_t>> bounds;
  if (U_SUCCESS(status)) {
    bounds.emplace();
    for (int32_t p = icu.breakFirst(it); p != UBRK_DONE; p = icu.breakNext(it)) {
      bounds->push_back(static_cast<size_t>(p));
      if (bounds->size() > limit) break;
    }
  }
  icu.breakClose(it);
  icu.textClose(ut);
  return bounds;
}

// The characters of valid UTF-8 text, each as its bytes.
std::optional<std::vector<std::string_view>> characters(std::string_view text) {
  auto bounds = characterBoundaries(text, std::numeric_limits<size_t>::max() - 1);
  if (!bounds) return std::nullopt;
  std::vector<std::string_view> out;
  for (size_t i = 1; i < bounds->size(); ++i) {
    out.push_back(text.substr((*bounds)[i - 1], (*bounds)[i] - (*bounds)[i - 1]));
  }
  return out;
}

// Ill-formed text never matches (decoding would turn every bad byte into the same character).
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return platform::utf8::valid(a) && platform::utf8::valid(b) &&
         platform::text::equalIgnoringCase(a, b);
}

// A whole number as the expiry's offset is written: an optional sign, then ASCII digits only.
std::optional<int64_t> wholeNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return r;
}

TimePoint fromMilliseconds(int64_t ms) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const int64_t maxMs = duration_cast<milliseconds>(TimePoint::max().time_since_epoch()).count();
  const int64_t minMs = duration_cast<milliseconds>(TimePoint::min().time_since_epoch()).count();
  if (ms >= maxMs) return TimePoint::max();
  if (ms <= minMs) return TimePoint::min();
  return TimePoint(duration_cast<TimePoint::duration>(milliseconds(ms)));
}

// Milliseconds since 1970 (UTC) of "yyyy-MM-ddTHH:mm:ss", read strictly (no missing or extra
// text, every field in range).
std::optional<int64_t> parseDateTime(std::string_view text) {
  const platform::text::icu::I18n* icu = platform::text::icu::i18n();
  if (icu == nullptr) return std::nullopt;
  constexpr std::u16string_view pattern = u"yyyy-MM-dd'T'HH:mm:ss";
  constexpr std::u16string_view utc = u"UTC";
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* format = icu->dateFormatOpen(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX", utc.data(),
                                            static_cast<int32_t>(utc.size()), pattern.data(),
                                            static_cast<int32_t>(pattern.size()), &status);
  if (U_FAILURE(status) || format == nullptr) {
    if (format != nullptr) icu->dateFormatClose(format);
    return std::nullopt;
  }
  icu->dateFormatSetLenient(format, false);
  const std::u16string u = platform::text::icu::utf16(text);
  const auto length = static_cast<int32_t>(u.size());
  int32_t position = 0;
  UDate date = icu->dateFormatParse(format, u.data(), length, &position, &status);
  icu->dateFormatClose(format);
  if (U_FAILURE(status) || position != length) return std::nullopt;
  return static_cast<int64_t>(date);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  static const unsigned char kNoKey = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const void* keyBytes = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (!HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length)) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The text the service signs: a JSON object without white space whose values are inserted as
// they are, so it is built by hand (a JSON writer would escape them).
std::string signedText(const ResponseVerifier::Kind& kind, const std::string& messageId,
                       std::string_view nonce) {
  std::string text = "{\"messageId\":\"" + messageId + "\"";
  if (const auto* unlock = std::get_if<ResponseVerifier::Kind::Unlock>(&kind.value)) {
    text += ",\"userDeviceId\":\"" + platform::text::lowercased(unlock->userDeviceId) + "\"";
    text += ",\"deviceId\":\"" + unlock->serverDeviceId + "\"";
  }
  text += ",\"nonce\":\"";
  text.append(nonce);
  text += "\"}";
  return text;
}

}  // namespace

bool ResponseVerifier::ReplayCache::admit(const std::string& key, TimePoint now) {
  std::lock_guard lock(seenLock_);
  std::erase_if(seen_, [now](const auto& entry) { return entry.second <= now; });
  return seen_.emplace(key, now + kReplayWindow).second;
}

size_t ResponseVerifier::ReplayCache::size() const {
  std::lock_guard lock(seenLock_);
  return seen_.size();
}

std::optional<std::string> ResponseVerifier::verify(
    const Kind& kind, const std::optional<std::string>& messageIdHeader,
    const std::optional<std::string>& signatureHeader, std::string_view secret,
    std::string_view nonce, TimePoint now, ReplayCache& seen) {
  if (!messageIdHeader || messageIdHeader->empty() || !signatureHeader ||
      signatureHeader->empty()) {
    return "missing signature headers";
  }

  std::optional<std::string> decrypted = decryptMessageId(*messageIdHeader, secret);
  if (!decrypted) return "message id does not decrypt";

  // "id|nonce|expiry"; the nonce is everything between the first and the last bar, so it may
  // contain bars itself.
  size_t firstBar = decrypted->find('|');
  size_t lastBar = decrypted->rfind('|');
  if (firstBar == std::string::npos || firstBar == lastBar) return "malformed message id";
  std::string messageId = decrypted->substr(0, firstBar);
  std::string_view text(*decrypted);
  std::string_view messageNonce = text.substr(firstBar + 1, lastBar - firstBar - 1);
  std::string_view expiryField = text.substr(lastBar + 1);

  if (!constantTimeEqual(messageNonce, nonce)) return "nonce mismatch";

  std::optional<TimePoint> expiry = parseExpiry(expiryField);
  if (!expiry || *expiry < now - kExpiryGrace) return "expired";

  if (const auto* signin = std::get_if<Kind::Signin>(&kind.value)) {
    if (!sameIgnoringCase(messageId, signin->token)) return "message id is not this sign-in";
  }

  // The HMAC key is the whole secret, not the AES key.
  std::string mac = hmacSha256(secret, signedText(kind, messageId, nonce));
  std::optional<std::string> signature = platform::base64::decode(*signatureHeader);
  if (mac.empty() || !signature || !constantTimeEqual(*signature, mac)) {
    return "signature mismatch";
  }

  if (!seen.admit(platform::text::lowercased(messageId), now)) return "replayed message";
  return std::nullopt;
}

std::optional<std::string> ResponseVerifier::decryptMessageId(std::string_view header,
                                                              std::string_view secret) {
  // Two pieces around the first colon that follows a non-empty piece; leading colons are
  // skipped and the second piece keeps any further colons.
  size_t start = header.find_first_not_of(':');
  if (start == std::string_view::npos) return std::nullopt;
  size_t colon = header.find(':', start);
  if (colon == std::string_view::npos || colon + 1 == header.size()) return std::nullopt;

  std::optional<std::string> iv = platform::base64::decode(header.substr(start, colon - start));
  if (!iv || iv->size() != kIvLength) return std::nullopt;
  std::optional<std::string> ciphertext = platform::base64::decode(header.substr(colon + 1));
  if (!ciphertext || ciphertext->empty()) return std::nullopt;
  if (ciphertext->size() > static_cast<size_t>(INT_MAX) - 2 * kIvLength) return std::nullopt;

  std::string key = aesKey(secret);
  if (key.size() != kKeyLength) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string plain(ciphertext->size() + kIvLength, '\0');
  int written = 0, last = 0;
  // CBC with PKCS#7 padding (EVP's default); a bad pad or a partial block fails in Final.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv->data())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                              reinterpret_cast<const unsigned char*>(ciphertext->data()),
                              static_cast<int>(ciphertext->size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                                &last) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  plain.resize(static_cast<size_t>(written + last));
  if (!platform::utf8::valid(plain)) return std::nullopt;
  return plain;
}

std::string ResponseVerifier::aesKey(std::string_view secret) {
  std::string text =
      platform::utf8::valid(secret) ? std::string(secret) : platform::utf8::repair(secret);
  auto bounds = characterBoundaries(text, kKeyLength);
  if (!bounds) return {};
  size_t count = bounds->size() - 1;
  std::string key = text.substr(0, bounds->back());
  if (count < kKeyLength) key.append(kKeyLength - count, ' ');
  return key;
}

std::optional<ResponseVerifier::TimePoint> ResponseVerifier::parseExpiry(std::string_view expiry) {
  if (!platform::utf8::valid(expiry)) return std::nullopt;
  auto chars = characters(expiry);
  if (!chars || chars->size() < 19) return std::nullopt;

  std::string dateTime;
  for (size_t i = 0; i < 19; ++i) dateTime.append((*chars)[i]);
  std::optional<int64_t> ms = parseDateTime(dateTime);
  if (!ms) return std::nullopt;

  // A "+hh:mm" or "-hh:mm" offset anywhere after the date turns a local time into UTC; anything
  // else there (a "Z", fractional seconds alone, an offset without minutes) leaves it as UTC.
  size_t sign = 19;
  while (sign < chars->size() && (*chars)[sign] != "+" && (*chars)[sign] != "-") ++sign;
  if (sign < chars->size()) {
    std::vector<std::string> pieces;
    std::string piece;
    for (size_t i = sign + 1; i < chars->size(); ++i) {
      if ((*chars)[i] == ":") {
        if (!piece.empty()) pieces.push_back(std::move(piece));
        piece.clear();
      } else {
        piece.append((*chars)[i]);
      }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.size() == 2) {
      std::optional<int64_t> hours = wholeNumber(pieces[0]);
      std::optional<int64_t> minutes = wholeNumber(pieces[1]);
      if (hours && minutes) {
        int64_t offset = saturatingAdd(saturatingMul(*hours, 3600), saturatingMul(*minutes, 60));
        int64_t direction = (*chars)[sign] == "+" ? -1000 : 1000;
        *ms = saturatingAdd(*ms, saturatingMul(offset, direction));
      }
    }
  }
  return fromMilliseconds(*ms);
}

bool ResponseVerifier::constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zuzudaz
