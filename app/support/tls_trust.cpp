#include "app/support/tls_trust.hpp"

#ifdef _WIN32
// Before OpenSSL's headers, which undo the names wincrypt.h takes from them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>
#endif

#include <boost/asio/ssl/context.hpp>

#include <cstdlib>

namespace kerbcall::tls {

void use_system_trust(boost::asio::ssl::context& ctx) {
  ctx.set_default_verify_paths();
#ifdef _WIN32
  const char* only = std::getenv("SSL_CERT_FILE");
  if (only && *only) return;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return;
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx.native_handle());
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(trusted, x);  // a certificate already there is refused harmlessly
      X509_free(x);
    }
  }
  CertCloseStore(store, 0);
#endif
}

}  // namespace kerbcall::tls
