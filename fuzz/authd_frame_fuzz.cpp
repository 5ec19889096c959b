// authd's frames and the keyed items inside their fields, as a client sends them.
#include "fuzz_support.h"
#include "platform/authorization/engine_wire.h"

namespace wire = platform::authorization::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  auto frame = wire::decodeBody(input);
  if (frame) {
    for (const auto& field : frame->fields()) (void)wire::unpackItem(field.value);
    (void)frame->getInt("op");
    auto again = wire::encode(*frame);
    if (!again) fuzz::broken("a decoded frame does not encode");
    auto back = wire::decodeBody(std::string_view(*again).substr(4));
    if (!back || back->fields().size() != frame->fields().size()) {
      fuzz::broken("an encoded frame does not decode the same");
    }
  }
  // The same bytes as a stream: frames taken one after another from a buffer.
  std::string buffer(input);
  bool malformed = false;
  for (int i = 0; i < 64 && !malformed; ++i) {
    if (!wire::takeFrame(buffer, malformed)) break;
  }
  return 0;
}
