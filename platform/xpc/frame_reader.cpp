/*
 * Reads a socket without blocking, accepts only bytes whose credentials match the expected peer,
 * and cuts them into frames. A round is one readFrom, then next until it gives no frame, then
 * finishChunk, which drops the consumed bytes. That last step must come before the next read:
 * readFrom resets the count of consumed bytes, and the same frames would come out again. What
 * stays in the buffer is the start of an unfinished frame, and finishChunk keeps the time it
 * began.
 */
#include "platform/xpc/frame_reader.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace platform::xpc::detail {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

ReadResult FrameReader::readFrom(int s, const PeerCredentials& expected) {
  taken_ = 0;
  // One buffer per reading thread serves every connection it reads; left uninitialised, as the
  // kernel fills what is used.
  thread_local const std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  struct iovec iov {
    buffer.get(), kReadChunk
  };
  // Room for the credentials and for descriptors a peer may try to pass (closed at once).
  alignas(
      struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * 16)];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC keeps arriving descriptors from leaking into a program that another thread
  // execs before they are closed below.
  ssize_t n = ::recvmsg(s, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return {ReadResult::Type::Again, {}};
    }
    if (errno == ECONNRESET) return {ReadResult::Type::End, {}};
    return {ReadResult::Type::Broken, std::string("read failed: ") + std::strerror(errno)};
  }
  bool passedDescriptors = false;
  std::optional<struct ucred> cred;
  // Walked before any verdict, so that received descriptors are closed whichever result follows.
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      passedDescriptors = true;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        ::close(passed);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred u;
      std::memcpy(&u, CMSG_DATA(c), sizeof u);
      cred = u;
    }
  }
  if (n == 0) return {ReadResult::Type::End, {}};
  if (passedDescriptors || (msg.msg_flags & MSG_CTRUNC) != 0) {
    return {ReadResult::Type::Foreign, "the peer passed descriptors"};
  }
  if (!cred || cred->pid != expected.pid || cred->uid != expected.uid ||
      cred->gid != expected.gid) {
    return {ReadResult::Type::Foreign, "bytes came from another process than the peer"};
  }
  in_.append(buffer.get(), static_cast<size_t>(n));
  return {ReadResult::Type::Data, {}};
}

FrameReader::Next FrameReader::next() {
  if (in_.size() - taken_ < 4) return {};
  const uint32_t length = readLength(std::string_view(in_).substr(taken_, 4));
  // Judged from the prefix alone, so an impossible length is refused without waiting for its body.
  if (length > kMaxFrameBody || length < kFrameHeader) {
    return {std::nullopt, 0, "a frame of " + std::to_string(length) + " bytes"};
  }
  if (in_.size() - taken_ - 4 < length) return {};
  auto frame = decodeBody(std::string_view(in_).substr(taken_ + 4, length));
  taken_ += 4 + length;
  if (!frame) return {std::nullopt, 0, "a malformed frame"};
  return {std::move(frame), length, {}};
}

bool FrameReader::finishChunk(Clock::TimePoint readAt, bool timed) {
  const bool tookFrames = taken_ > 0;
  in_.erase(0, taken_);
  taken_ = 0;
  if (in_.empty()) {
    frameStarted_.reset();
    return false;
  }
  // A frame already being timed keeps its start, unless frames were taken: then the bytes left
  // belong to a later frame, which began in this chunk.
  if (!timed || (!tookFrames && frameStarted_)) return false;
  frameStarted_ = readAt;
  return true;
}

void FrameReader::clear() {
  in_.clear();
  taken_ = 0;
  frameStarted_.reset();
}

}  // namespace platform::xpc::detail
