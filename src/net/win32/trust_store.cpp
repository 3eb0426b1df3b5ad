#include "net/trust_store.hpp"

// wincrypt.h needs the declarations of windows.h first, and OpenSSL's
// headers undo the names wincrypt.h takes from them.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <openssl/x509.h>
// clang-format on

namespace net {

// OpenSSL knows nothing of the Windows certificate stores: the roots of the
// system's "ROOT" store are copied into the context's store once.
void addSystemTrustedRoots(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (!store || !system) return;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;
    (void)X509_STORE_add_cert(store, x509);  // a duplicate is no failure
    X509_free(x509);
  }
  CertCloseStore(system, 0);
}

}  // namespace net
