/*
 * Inspects certificates and keys held as PEM text in memory, without building a TLS context. It
 * extracts DER, checks that a key belongs to a certificate, reads the leaf's name and expiry, and
 * counts certificates. ParsePEMCertificates passes over blocks it cannot parse, whereas
 * CountPEMCertificates stops at the first bad one and names it.
 */
#include "net/pem.h"

#include <ctime>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace halyx::net {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The length is passed along, so the view needs no terminating zero, but its memory must outlive
// the BIO. A view with a null pointer yields a null BIO, which is why callers test the result
// before reading.
std::unique_ptr<BIO, BioFree> memBio(std::string_view data) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

// Each returned string holds raw DER bytes, not text. An input without a complete block gives an
// empty vector.
std::vector<std::string> ParsePEMCertificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    // Moves past the block before parsing it, so that each "continue" below goes on to the next
    // block instead of finding this one again.
    pos = end + kEnd.size();
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) continue;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, and it must be released with
    // OPENSSL_free.
    int n = i2d_X509(cert, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
  }
  return out;
}

// Both texts are parsed first, then judged in order: if neither can be read, the certificate is
// the one reported.
base::Status CheckPEMKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  base::Status st = base::Ok();
  {
    auto cb = memBio(cert_pem);
    std::unique_ptr<X509, X509Free> cert(
        cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    auto kb = memBio(key_pem);
    std::unique_ptr<EVP_PKEY, PKeyFree> key(
        kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
      st = base::Fail("tls: failed to find any PEM data in certificate input");
    } else if (!key) {
      // The match compares the certificate's public key with the public half of the private key.
      st = base::Fail("tls: failed to find any PEM data in key input");
    } else if (X509_check_private_key(cert.get(), key.get()) != 1) {
      st = base::Fail("tls: private key does not match public key");
    }
  }
  // Runs on success too, so no parse error stays queued for a later OpenSSL call on this thread.
  ERR_clear_error();
  return st;
}

namespace {

// Returns the earliest queued error and empties the queue, so call it right after the failure and
// only once.
std::string openSSLReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<LeafCertificate> ParseLeafCertificate(std::string_view chain_pem) {
  // Searching for the marker first separates a file with no certificate from one whose certificate
  // is damaged, which gets OpenSSL's reason below.
  if (chain_pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return base::Fail("no certificates in cert_file");
  }
  auto bio = memBio(chain_pem);
  // Reads only the first certificate of the chain, which is taken as the leaf.
  std::unique_ptr<X509, X509Free> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return base::Fail("parse leaf certificate: {}", openSSLReason());
  LeafCertificate out;
  char cn[512] = {};
  // A subject without a common name is no error: common_name is then left as it was. A name over
  // 511 bytes is cut to fit.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn,
                                sizeof cn) > 0) {
    out.common_name = cn;
  }
  tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &t) != 1) {
    return base::Fail("parse leaf certificate: bad not-after time");
  }
  // The broken-down time is in UTC, hence timegm; mktime would shift the result by the local zone.
  // Midnight starting 2 January 1970 gives 86400.
  out.not_after_unix = static_cast<int64_t>(timegm(&t));
  return out;
}

// Text without any begin line counts as 0, not as an error.
base::Result<size_t> CountPEMCertificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t count = 0;
  for (size_t pos = 0; (pos = pem.find(kBegin, pos)) != std::string_view::npos;) {
    const size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) {
      // Positions in messages start at 1: after two good certificates, a third without an end line
      // is reported as "certificate 3".
      return base::Fail("certificate {}: no end line", count + 1);
    }
    auto bio = memBio(pem.substr(pos, end + kEnd.size() - pos));
    std::unique_ptr<X509, X509Free> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return base::Fail("certificate {}: {}", count + 1, openSSLReason());
    ++count;
    pos = end + kEnd.size();
  }
  return count;
}

}  // namespace halyx::net
