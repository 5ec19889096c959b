#pragma once

// libcurl's RTMP back end loads GnuTLS, which sets itself up as it loads (its random generator,
// its crypto back ends, its PKCS #11 modules) and keeps that memory for the process's life,
// although the daemon never uses it: its TLS is OpenSSL's, through libcurl. GnuTLS skips that
// when GNUTLS_NO_IMPLICIT_INIT=1 is in the environment it starts with.
//
// Shared libraries' initialisers read the environment the program was started with: the C
// library's own initialiser resets the environment to that, undoing any change made earlier. So
// a function of the program that runs before every initialiser (from .preinit_array) starts the
// program once more, in the same process, with the variable added, when it is missing.
//
// The program calls this first in main(): the variable is taken out of the environment again, so
// nothing the program starts inherits it.

namespace zuzudaz {

void endStartEnvironment();

}  // namespace zuzudaz
