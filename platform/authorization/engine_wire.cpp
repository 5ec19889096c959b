/*
 * Turns frames into length-prefixed bytes and back, either over a blocking descriptor or from a
 * buffer that the caller fills. Writing goes from a Frame through encode to writeAll. Reading
 * takes the four-byte prefix, holds it against the cap and passes the body to decodeBody, which
 * readFrame and takeFrame share. Nothing is remembered between calls, so the position in a stream
 * lives only in the descriptor or the caller's buffer.
 */
#include "platform/authorization/engine_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/base/fd.h"

namespace platform::authorization::wire {
namespace {

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Callers check first that `pos + width` lies within `bytes`; `width` is at most 4. The unsigned
// cast keeps a byte like 0xff from sign-extending over the bits already gathered. Bytes 00 00 01
// 02 give 258.
uint32_t getU(std::string_view bytes, size_t pos, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[pos + i]);
  return v;
}

// Reads exactly `size` bytes. 0 bytes at the very start is a clean end.
Io readExact(int fd, char* out, size_t size, bool atStart) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Io::Failed;
    }
    if (n == 0) return (atStart && done == 0) ? Io::Closed : Io::Failed;
    done += static_cast<size_t>(n);
  }
  return Io::Ok;
}

}  // namespace

void Frame::add(std::string_view key, std::string_view value) {
  fields_.push_back({std::string(key), std::string(value)});
}

void Frame::addInt(std::string_view key, int64_t value) { add(key, std::to_string(value)); }

// The view points into this frame's own storage, so a later add may invalidate it when the vector
// grows.
std::optional<std::string_view> Frame::get(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Frame::all(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (f.key == key) out.emplace_back(f.value);
  }
  return out;
}

std::optional<int64_t> Frame::getInt(std::string_view key) const {
  auto text = get(key);
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Parsing must stop exactly at the end of the text: "12x" stops at the x and is refused, and a
  // number beyond int64_t sets `ec`.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<std::string> encode(const Frame& frame) {
  std::string body;
  for (const Field& f : frame.fields()) {
    // Both sizes are checked before the casts below, which would otherwise cut them down silently.
    if (f.key.size() > 0xffff || f.value.size() > kMaxFrameBody) return std::nullopt;
    putU16(body, static_cast<uint16_t>(f.key.size()));
    body += f.key;
    putU32(body, static_cast<uint32_t>(f.value.size()));
    body += f.value;
    if (body.size() > kMaxFrameBody) return std::nullopt;
  }
  std::string out;
  out.reserve(body.size() + 4);
  putU32(out, static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

std::optional<Frame> decodeBody(std::string_view body) {
  Frame frame;
  size_t pos = 0;
  while (pos < body.size()) {
    if (body.size() - pos < 2) return std::nullopt;
    size_t keyLength = getU(body, pos, 2);
    pos += 2;
    // One check covers the key and the value length after it. `pos` never passes the end, so the
    // subtraction cannot wrap. For the body 00 09 6b, one byte is left where 13 are needed.
    if (body.size() - pos < keyLength + 4) return std::nullopt;
    std::string_view key = body.substr(pos, keyLength);
    pos += keyLength;
    size_t valueLength = getU(body, pos, 4);
    pos += 4;
    if (body.size() - pos < valueLength) return std::nullopt;
    frame.add(key, body.substr(pos, valueLength));
    pos += valueLength;
  }
  return frame;
}

std::string packItem(std::string_view key, uint32_t flags, std::string_view value) {
  std::string out;
  putU32(out, flags);
  putU32(out, static_cast<uint32_t>(key.size()));
  out += key;
  out += value;
  return out;
}

std::optional<Item> unpackItem(std::string_view packed) {
  if (packed.size() < 8) return std::nullopt;
  Item item;
  item.flags = getU(packed, 0, 4);
  size_t keyLength = getU(packed, 4, 4);
  // The value has no length of its own: it is whatever follows the key, possibly nothing.
  if (packed.size() - 8 < keyLength) return std::nullopt;
  item.key = std::string(packed.substr(8, keyLength));
  item.value = std::string(packed.substr(8 + keyLength));
  return item;
}

Io writeFrame(int fd, const Frame& frame) {
  auto bytes = encode(frame);
  if (!bytes) return Io::Malformed;
  return writeAll(fd, *bytes) ? Io::Ok : Io::Failed;
}

Io readFrame(int fd, Frame& frame) {
  char prefix[4];
  Io io = readExact(fd, prefix, sizeof prefix, true);
  if (io != Io::Ok) return io;
  uint32_t length = getU(std::string_view(prefix, 4), 0, 4);
  // Checked before the allocation, so a peer's prefix cannot demand more than the cap.
  if (length > kMaxFrameBody) return Io::Malformed;
  std::string body(length, '\0');
  io = readExact(fd, body.data(), body.size(), false);
  if (io != Io::Ok) return io;
  auto decoded = decodeBody(body);
  if (!decoded) return Io::Malformed;
  // Reached only on success; on every other result the caller's frame keeps its old fields.
  frame = std::move(*decoded);
  return Io::Ok;
}

std::optional<Frame> takeFrame(std::string& buffer, bool& malformed) {
  malformed = false;
  if (buffer.size() < 4) return std::nullopt;
  uint32_t length = getU(buffer, 0, 4);
  if (length > kMaxFrameBody) {
    malformed = true;
    return std::nullopt;
  }
  if (buffer.size() - 4 < length) return std::nullopt;
  auto decoded = decodeBody(std::string_view(buffer).substr(4, length));
  // The decoded frame owns copies, so its bytes can go. An undecodable body is removed too,
  // whereas an over-cap prefix stays in the buffer.
  buffer.erase(0, 4 + static_cast<size_t>(length));
  if (!decoded) malformed = true;
  return decoded;
}

}  // namespace platform::authorization::wire
