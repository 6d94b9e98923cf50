/*
 * Turns PEM files into a ready server TLS context and tells whether its certificate is within its
 * dates. LoadListenerTLSContext reads the files, parses them through memory BIOs and installs
 * leaf, chain, key and then the optional client CAs; an error return drops the half-built context,
 * so a caller never receives one. OpenSSL keeps its errors in a per-thread queue, which the
 * helpers empty so that an old entry is not reported for a later failure.
 */
#include "net/http_tls.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/files.h"

namespace halyx::net {

namespace {

namespace ssl = boost::asio::ssl;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
// X509_free drops one reference, so a certificate that a context also holds outlives this pointer.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The BIO reads straight from the string's memory without a copy, so the string must outlive it.
BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Every certificate of a PEM text, in order; other blocks are skipped.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the loop ends on "no start line"
  return out;
}

// Takes the earliest queued error, usually the root cause, and discards the rest.
std::string OpenSSLText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> LoadListenerTLSContext(
    const std::string& cert_file, const std::string& key_file, const std::string& client_ca_file) {
  auto cert_pem = base::ReadFile(cert_file);
  if (!cert_pem) return base::Fail(base::Wrap(cert_pem.error(), "load tls certificate: %w"));
  auto key_pem = base::ReadFile(key_file);
  if (!key_pem) return base::Fail(base::Wrap(key_pem.error(), "load tls certificate: %w"));

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The server's cipher order wins over the client's, and a client cannot renegotiate an
  // established session.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  // Order in the file matters: the first certificate is the leaf. With a leaf and two
  // intermediates, chain[0] is presented as the server's own and chain[1] and chain[2] follow it.
  auto chain = ReadCertificates(*cert_pem);
  if (chain.empty()) {
    return base::Fail("load tls certificate: tls: failed to find any PEM data in certificate input");
  }
  if (SSL_CTX_use_certificate(native, chain[0].get()) != 1) {
    return base::Fail("parse tls leaf certificate: {}", OpenSSLText());
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    // The add1 form takes its own reference. With add0 the context would take over the one that
    // the vector still frees.
    if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) {
      return base::Fail("load tls certificate: {}", OpenSSLText());
    }
  }
  BioPtr key_bio = MemBio(*key_pem);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::Fail("load tls certificate: tls: failed to find any PEM data in key input");
  }
  // The certificate has to be installed before this, since the key is checked against it.
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::Fail("load tls certificate: tls: private key does not match public key");
  }

  if (!client_ca_file.empty()) {
    auto ca_pem = base::ReadFile(client_ca_file);
    if (!ca_pem) return base::Fail(base::Wrap(ca_pem.error(), "read tls client_ca: %w"));
    auto cas = ReadCertificates(*ca_pem);
    if (cas.empty()) return base::Fail("parse tls client_ca: no certificates found");
    // The store belongs to the context and must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const auto& ca : cas) {
      X509_STORE_add_cert(store, ca.get());
      // Only adds the subject name to the list of CAs sent to clients; verification uses the
      // store.
      SSL_CTX_add_client_CA(native, ca.get());
    }
    ERR_clear_error();
    // SSL_VERIFY_PEER alone would still let in a client that sends no certificate.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// The cast is needed because native_handle() is not const; the certificate is borrowed and only
// read. A context without a certificate passes.
base::Status CheckCertificateCurrent(const boost::asio::ssl::context& ctx) {
  X509* leaf = SSL_CTX_get0_certificate(const_cast<boost::asio::ssl::context&>(ctx).native_handle());
  if (leaf == nullptr) return base::Ok();
  auto text = [](const ASN1_TIME* t) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio != nullptr && ASN1_TIME_print(bio, t) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      // The data lies inside the BIO, so it is copied before the BIO is freed.
      out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
  };
  // Negative means the time has passed: a notAfter of yesterday fails here, a notBefore of
  // tomorrow gives a positive value below.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    return base::Fail("tls certificate expired at {}", text(X509_get0_notAfter(leaf)));
  }
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
    return base::Fail("tls certificate not valid before {}", text(X509_get0_notBefore(leaf)));
  }
  return base::Ok();
}

}  // namespace halyx::net
