// Test keys made at test time with the OpenSSL API, written as the PEM texts users hand to the
// program: plain and encrypted PKCS #8 and traditional encrypted private keys, SubjectPublicKeyInfo
// and PKCS #1 public keys, damaged RSA keys, RSA-PSS keys with and without restrictions, and keys of
// other types. No private key is ever stored with the sources.
#pragma once

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltrosan::testing {

struct PemKeys {
    std::string pkcs8_plain;            // "PRIVATE KEY", not encrypted
    std::string pkcs8_encrypted;        // "ENCRYPTED PRIVATE KEY"
    std::string traditional_encrypted;  // "RSA PRIVATE KEY" with an encryption header
    std::string spki;                   // "PUBLIC KEY"
    std::string pkcs1_public;           // "RSA PUBLIC KEY"
};

namespace key_fixture_detail {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

template <typename Write>
std::string pem_text(Write write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) throw std::runtime_error("cannot write a test key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline std::string public_pem(EVP_PKEY* key) {
    return pem_text([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key) == 1; });
}

// Every PEM form of `key`; the encrypted private forms with the password's bytes as they are.
inline PemKeys rsa_pems(EVP_PKEY* key, const std::string& password) {
    PemKeys pems;
    pems.pkcs8_plain = pem_text(
        [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
    pems.pkcs8_encrypted = pem_text([&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), password.data(),
                                             static_cast<int>(password.size()), nullptr, nullptr) == 1;
    });
    pems.traditional_encrypted = pem_text([&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(
                   b, key, EVP_aes_128_cbc(),
                   reinterpret_cast<unsigned char*>(const_cast<char*>(password.data())),
                   static_cast<int>(password.size()), nullptr, nullptr) == 1;
    });
    pems.spki = public_pem(key);
    pems.pkcs1_public = pem_text([&](BIO* b) {
        std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
            OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr),
            &OSSL_ENCODER_CTX_free);
        return ctx && OSSL_ENCODER_to_bio(ctx.get(), b) == 1;
    });
    return pems;
}

}  // namespace key_fixture_detail

// A new RSA key in every PEM form.
inline PemKeys make_rsa_pems(unsigned bits, const std::string& password) {
    using namespace key_fixture_detail;
    const Pkey key(EVP_RSA_gen(bits));
    if (!key) throw std::runtime_error("cannot generate a test RSA key");
    return rsa_pems(key.get(), password);
}

// A new RSA key rebuilt with its modulus raised by 2 (still odd, as long), so that n is no longer
// the product of the primes: every form decodes, and nothing the private key signs verifies.
inline PemKeys make_damaged_rsa_pems(unsigned bits, const std::string& password) {
    using namespace key_fixture_detail;
    const Pkey sound(EVP_RSA_gen(bits));
    if (!sound) throw std::runtime_error("cannot generate a test RSA key");
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          &OSSL_PARAM_BLD_free);
    if (!build) throw std::bad_alloc();
    std::vector<std::unique_ptr<BIGNUM, decltype(&BN_free)>> numbers;  // live until the params are made
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
          OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
          OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* number = nullptr;
        if (EVP_PKEY_get_bn_param(sound.get(), name, &number) != 1) {
            throw std::runtime_error("cannot read a test RSA key");
        }
        numbers.emplace_back(number, &BN_free);
        if (std::string(name) == OSSL_PKEY_PARAM_RSA_N && BN_add_word(number, 2) != 1) {
            throw std::runtime_error("cannot change a test RSA key");
        }
        if (OSSL_PARAM_BLD_push_BN(build.get(), name, number) != 1) {
            throw std::runtime_error("cannot rebuild a test RSA key");
        }
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        throw std::runtime_error("cannot rebuild a test RSA key");
    }
    const Pkey damaged(made);
    return rsa_pems(damaged.get(), password);
}

namespace key_fixture_detail {

// The private key encrypted PKCS #8 with the password, and its public key.
inline std::pair<std::string, std::string> pkcs8_pair(EVP_PKEY* key, const std::string& password) {
    std::string priv = pem_text([&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), password.data(),
                                             static_cast<int>(password.size()), nullptr, nullptr) == 1;
    });
    return {priv, public_pem(key)};
}

}  // namespace key_fixture_detail

// An elliptic-curve key pair (P-256): a private key encrypted with the password, and its public key.
inline std::pair<std::string, std::string> make_ec_pems(const std::string& password) {
    using namespace key_fixture_detail;
    const Pkey key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot generate a test EC key");
    return pkcs8_pair(key.get(), password);
}

// An Ed25519 key pair, written as make_ec_pems writes its pair.
inline std::pair<std::string, std::string> make_ed25519_pems(const std::string& password) {
    using namespace key_fixture_detail;
    const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("cannot generate a test Ed25519 key");
    return pkcs8_pair(key.get(), password);
}

// The restrictions `openssl genpkey -algorithm RSA-PSS` writes into a key with its -pkeyopt
// rsa_pss_keygen_md, rsa_pss_keygen_mgf1_md and rsa_pss_keygen_saltlen; empty names and a negative
// salt length leave that one out.
struct PssRestrictions {
    std::string md;
    std::string mgf1_md;
    int saltlen = -1;
};

// An RSA-PSS key pair, written as make_ec_pems writes its pair.
inline std::pair<std::string, std::string> make_rsa_pss_pems(unsigned bits,
                                                             const PssRestrictions& restrictions,
                                                             const std::string& password) {
    using namespace key_fixture_detail;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        (!restrictions.md.empty() &&
         EVP_PKEY_CTX_set_rsa_pss_keygen_md_name(ctx.get(), restrictions.md.c_str(), nullptr) != 1) ||
        (!restrictions.mgf1_md.empty() &&
         EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md_name(ctx.get(), restrictions.mgf1_md.c_str()) != 1) ||
        (restrictions.saltlen >= 0 &&
         EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(ctx.get(), restrictions.saltlen) != 1) ||
        EVP_PKEY_generate(ctx.get(), &made) != 1) {
        throw std::runtime_error("cannot generate a test RSA-PSS key");
    }
    const Pkey key(made);
    return pkcs8_pair(key.get(), password);
}

}  // namespace veltrosan::testing
