#pragma once
// The certificates a TLS client of the service trusts.

namespace boost::asio::ssl {
class context;
}

namespace kerbcall::tls {

// The system's trust store: OpenSSL's default paths (SSL_CERT_FILE overrides them) and, on
// Windows, where OpenSSL has no store of its own, the system's root certificates, unless
// SSL_CERT_FILE names the only ones to trust.
void use_system_trust(boost::asio::ssl::context& ctx);

}  // namespace kerbcall::tls
