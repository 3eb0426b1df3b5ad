#include "net/trust_store.hpp"

namespace net {

void addSystemTrustedRoots(SSL_CTX*) {}

}  // namespace net
