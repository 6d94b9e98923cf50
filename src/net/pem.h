// PEM material for TLS clients and checks of configured certificate files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halyx::net {

// DER encodings of every certificate in a PEM text, in order; blocks that are not certificates,
// or do not decode, are skipped.
std::vector<std::string> ParsePEMCertificates(std::string_view pem);

// Checks that cert_pem holds a certificate and key_pem a private key, and that they belong
// together. Errors: "tls: failed to find any PEM data in certificate input",
// "tls: failed to find any PEM data in key input", "tls: private key does not match public key".
base::Status CheckPEMKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace halyx::net
