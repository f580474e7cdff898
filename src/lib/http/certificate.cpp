/*
 * Turns PEM text into OpenSSL objects that are parsed and checked once, then shared. FromPem fills
 * a State step by step, and a Certificate comes out only if a leaf was read and the key belongs to
 * it. A failure on the way returns early, and the State's destructor frees whatever was already
 * read. The accessors lend raw pointers out of that State, so callers must keep a copy of the
 * Certificate alive while they use them.
 */
#include "lib/http/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace keldra::http {

struct Certificate::State {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;

  State() = default;
  // A copy would free the same OpenSSL objects a second time.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    X509_free(leaf);
    EVP_PKEY_free(key);
    for (X509* x : chain) X509_free(x);
  }
};

namespace {

std::string LastOpenSSLError() {
  // Takes the oldest queued error, then empties the queue so that leftovers are not blamed on a
  // later call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

}  // namespace

Result<Certificate> Certificate::FromPem(std::string_view chain_pem, std::string_view key_pem) {
  auto state = std::make_shared<State>();
  {
    BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
    if (!bio) return Failf("certificate: out of memory");
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The first certificate read becomes the leaf, so the order of the PEM blocks matters.
      if (!state->leaf) {
        state->leaf = x;
      } else {
        state->chain.push_back(x);
      }
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of input reads as an error
  }
  if (!state->leaf) return Failf("certificate: no PEM certificate found");
  {
    BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    if (!bio) return Failf("certificate: out of memory");
    state->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (!state->key) return Failf("certificate: cannot read private key: {}", LastOpenSSLError());
  if (X509_check_private_key(state->leaf, state->key) != 1) {
    ERR_clear_error();
    return Failf("certificate: private key does not match the certificate");
  }
  return Certificate(std::move(state));
}

X509* Certificate::Leaf() const { return state_->leaf; }
EVP_PKEY* Certificate::Key() const { return state_->key; }
const std::vector<X509*>& Certificate::Chain() const { return state_->chain; }

}  // namespace keldra::http
