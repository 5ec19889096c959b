#pragma once

// Sends one byte with the descriptor `fd` attached (SCM_RIGHTS) over the socket `channel`, as a
// peer that passes descriptors would; true when the byte went.

#include <sys/socket.h>

#include <cstring>

namespace testing_support {

inline bool passDescriptor(int channel, int fd) {
  char byte = 'f';
  struct iovec iov {
    &byte, 1
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(channel, &msg, MSG_NOSIGNAL) == 1;
}

}  // namespace testing_support
