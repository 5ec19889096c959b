// The signature headers of the service's answers. The input is split at line breaks into the
// message-id header, the signature header, the nonce and the sign-in token; the secret is fixed,
// as the application key is. Nothing that does not carry a signature made with the secret may
// pass.
#include <vector>

#include "daemon/service/response_verifier.h"
#include "fuzz_support.h"

using zuzudaz::ResponseVerifier;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    size_t end = input.find('\n', start);
    parts.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  parts.resize(4);
  const std::string secret = "test-app-key-0123456789";
  (void)ResponseVerifier::decryptMessageId(parts[0], secret);
  (void)ResponseVerifier::parseExpiry(parts[0]);
  ResponseVerifier::ReplayCache seen;
  auto now = ResponseVerifier::TimePoint(std::chrono::seconds(1800000000));
  auto failure = ResponseVerifier::verify(ResponseVerifier::Kind::signin(parts[3]), parts[0],
                                          parts[1], secret, parts[2], now, seen);
  if (!failure && !ResponseVerifier::verify(ResponseVerifier::Kind::signin(parts[3]), parts[0],
                                            parts[1], secret, parts[2], now, seen)) {
    fuzz::broken("one signed answer was taken twice");
  }
  return 0;
}
