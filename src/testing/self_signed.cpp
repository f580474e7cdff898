/*
 * Makes self-signed P-256 certificates in memory and returns certificate and key as PEM text. The
 * three public functions differ in what they pass to Make: the name, whether the extensions are
 * added, and the validity and alternative names.
 */
#include "testing/self_signed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

namespace keldra::testing {

namespace {

Pem Make(const std::string& common_name, bool loopback, const CertOptions& o = {}) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets are seconds from now: the defaults, -60 and 3600, give a certificate valid since a
  // minute ago. A negative not_after gives an expired one.
  X509_gmtime_adj(X509_getm_notBefore(x), o.not_before.count());
  X509_gmtime_adj(X509_getm_notAfter(x), o.not_after.count());
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Issuer equal to subject, with the signature by its own key, makes it self-signed.
  X509_set_issuer_name(x, name);
  if (loopback) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, o.alt_names.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // Signed last, because the signature covers all the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());

  auto to_string = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  Pem pem{to_string(cb), to_string(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace

Pem MakeSelfSigned(const std::string& common_name) { return Make(common_name, false); }

Pem MakeSelfSignedForLoopback() { return Make("localhost", true); }

Pem MakeSelfSignedWith(const CertOptions& options) { return Make("localhost", true, options); }

}  // namespace keldra::testing
