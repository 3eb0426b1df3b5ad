// The system's trusted root certificates for verifying TLS servers.
#pragma once

#include <openssl/ssl.h>

namespace net {

// Adds the roots that the system trusts to the context's store, beside the
// default verify paths (which honour SSL_CERT_FILE and SSL_CERT_DIR). On
// POSIX systems the default paths are the system's store already.
void addSystemTrustedRoots(SSL_CTX* context);

}  // namespace net
