// The listener's TLS context, built from PEM files and published to the server as a whole, so a
// certificate reload swaps it for new connections only.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace halyx::net {

// A server context with minimum version TLS 1.2 and the certificate chain and key of the two
// files. With a client CA file, every client must present a certificate that verifies against
// the certificates of that file. Errors: "load tls certificate: %w", "read tls client_ca: %w",
// "parse tls client_ca: no certificates found".
base::Result<std::shared_ptr<boost::asio::ssl::context>> LoadListenerTLSContext(
    const std::string& cert_file, const std::string& key_file, const std::string& client_ca_file);

// Fails when the context's certificate is outside its validity period right now: "tls certificate
// expired at <time>" or "tls certificate not valid before <time>".
base::Status CheckCertificateCurrent(const boost::asio::ssl::context& ctx);

}  // namespace halyx::net
