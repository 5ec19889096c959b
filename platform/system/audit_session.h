#pragma once

// The audit session of the calling process, in the record layout of the BSM audit interface.
//
// Linux keeps no audit sessions with a "graphical login" flag, so whatever starts a login session
// describes it in a file, and every process of that session finds it by its POSIX session id
// (getsid(0)): a terminal's shell and a `sudo` started from it share the id of the session the
// terminal runs in.
//
// The file: <root>/var/run/ziruvod-audit/<session id in decimal>. The file and its directory must
// be owned by root and writable by no one else; the file is a regular file of at most 4096 bytes,
// never reached through a symbolic link. Its text is lines "key=value" (blank lines skipped), with
// exactly these two keys, each once:
//   auid=<the user id of the person who logged in, decimal>
//   flags=<the session flags, decimal or hexadecimal with "0x">
// for example "auid=501\nflags=0x10\n" for a graphical login of uid 501. The record gets the
// session id as its ai_asid; the audit mask and the terminal are zero.
//
// The system root comes from platform::systemRoot(), which a set-uid caller never takes from the
// user's environment.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t au_id_t;
typedef int32_t au_asid_t;
typedef uint64_t au_asflgs_t;

typedef struct au_mask {
  uint32_t am_success;
  uint32_t am_failure;
} au_mask_t;

typedef struct au_tid_addr {
  int32_t at_port;
  uint32_t at_type;
  uint32_t at_addr[4];
} au_tid_addr_t;

typedef struct auditinfo_addr {
  au_id_t ai_auid;
  au_mask_t ai_mask;
  au_tid_addr_t ai_termid;
  au_asid_t ai_asid;
  au_asflgs_t ai_flags;
} auditinfo_addr_t;

// The session has a graphical login behind it (not, for example, a remote shell).
enum { AU_SESSION_FLAG_HAS_GRAPHIC_ACCESS = 0x0010 };

// Fills `info` with the calling process's session; `length` must be sizeof(auditinfo_addr_t).
// 0 on success; -1 with errno set otherwise: EFAULT (null record), EINVAL (wrong length), ENOSYS
// (no file for this session, or one written before the machine last started), EACCES (a file or
// directory that others could have written), EIO (a file that does not read as the format above),
// ENOMEM.
int getaudit_addr(auditinfo_addr_t* info, int length);

#ifdef __cplusplus
}
static_assert(sizeof(auditinfo_addr_t) == 48, "the record layout of the BSM audit interface");
#endif
