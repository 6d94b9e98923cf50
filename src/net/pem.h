// PEM material for TLS clients and checks of configured certificate files.
#pragma once

#include <cstdint>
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

// The first certificate of a PEM chain: its subject's common name and the end of its validity
// (seconds since the Unix epoch). Errors: "no certificates in cert_file", or OpenSSL's reason.
struct LeafCertificate {
  std::string common_name;
  int64_t not_after_unix = 0;
};
base::Result<LeafCertificate> ParseLeafCertificate(std::string_view chain_pem);

// How many CERTIFICATE blocks a PEM text holds, each parsed: a block that does not decode fails
// the whole count ("certificate N: <reason>", counting from 1).
base::Result<size_t> CountPEMCertificates(std::string_view pem);

}  // namespace halyx::net
