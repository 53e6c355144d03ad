// Test keys made at test time with the OpenSSL API, written as the PEM texts users hand to the
// program: encrypted PKCS #8 and traditional encrypted private keys, SubjectPublicKeyInfo and
// PKCS #1 public keys. No private key is ever stored with the sources.
#pragma once

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace veltrosan::testing {

struct PemKeys {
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

}  // namespace key_fixture_detail

// A new RSA key; both private forms are encrypted with the password's bytes as they are.
inline PemKeys make_rsa_pems(unsigned bits, const std::string& password) {
    using namespace key_fixture_detail;
    const Pkey key(EVP_RSA_gen(bits));
    if (!key) throw std::runtime_error("cannot generate a test RSA key");
    PemKeys pems;
    pems.pkcs8_encrypted = pem_text([&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_256_cbc(), password.data(),
                                             static_cast<int>(password.size()), nullptr, nullptr) == 1;
    });
    pems.traditional_encrypted = pem_text([&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(
                   b, key.get(), EVP_aes_128_cbc(),
                   reinterpret_cast<unsigned char*>(const_cast<char*>(password.data())),
                   static_cast<int>(password.size()), nullptr, nullptr) == 1;
    });
    pems.spki = public_pem(key.get());
    pems.pkcs1_public = pem_text([&](BIO* b) {
        std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
            OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr),
            &OSSL_ENCODER_CTX_free);
        return ctx && OSSL_ENCODER_to_bio(ctx.get(), b) == 1;
    });
    return pems;
}

// An elliptic-curve key pair (P-256): a private key encrypted with the password, and its public key.
inline std::pair<std::string, std::string> make_ec_pems(const std::string& password) {
    using namespace key_fixture_detail;
    const Pkey key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot generate a test EC key");
    std::string priv = pem_text([&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_256_cbc(), password.data(),
                                             static_cast<int>(password.size()), nullptr, nullptr) == 1;
    });
    return {priv, public_pem(key.get())};
}

}  // namespace veltrosan::testing
