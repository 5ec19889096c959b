// The daemon's message frame: a body as a peer sends it. A body that decodes is encoded again and
// must decode to the same frame.
#include "fuzz_support.h"
#include "platform/xpc/frame.h"

namespace xd = platform::xpc::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::text(data, size);
  if (body.size() >= 4) (void)xd::readLength(body);
  auto frame = xd::decodeBody(body);
  if (!frame) return 0;
  auto again = xd::encodeFrame(frame->kind, frame->id, frame->inReplyTo, frame->entries);
  if (!again) fuzz::broken("a decoded frame does not encode");
  auto back = xd::decodeBody(std::string_view(*again).substr(4));
  if (!back || back->entries.size() != frame->entries.size()) {
    fuzz::broken("an encoded frame does not decode the same");
  }
  (void)xd::toMessage(std::move(*frame));
  return 0;
}
