// RSA keys from PEM files and the signature of result structures: RSASSA-PSS with SHA-256,
// MGF1-SHA-256 and the largest salt the key allows, over the structure's canonical JSON bytes,
// carried as standard Base64 text. Nothing is cached: every load reads its file anew.
#pragma once

#include <memory>
#include <string>

#include "core/value.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace veltrosan::crypto {

// An RSA key read from a PEM file; copies share the one OpenSSL object, which is freed with the
// last copy. A default-constructed Key holds none.
class Key {
public:
    Key() = default;
    // Takes ownership of an OpenSSL key.
    explicit Key(evp_pkey_st* pkey);

    evp_pkey_st* get() const { return pkey_.get(); }
    explicit operator bool() const { return pkey_ != nullptr; }

private:
    std::shared_ptr<evp_pkey_st> pkey_;
};

// Result of a key load: the key when ok, otherwise the message for the user.
struct KeyLoad {
    bool ok = false;
    Key key;
    std::string message;  // set when !ok
};

// Key files are read only when they are regular files of at most 4 MiB, and no key read ever asks
// for a pass phrase.

// A public key in PEM form (SubjectPublicKeyInfo, or PKCS #1 "RSA PUBLIC KEY"). A file that does
// not exist gives "Error, Public Key File <path> not found!". A file that cannot be read (a
// directory, a special file, no permission, over 4 MiB) or holds no PEM public key (an encrypted
// private key included) throws std::runtime_error.
KeyLoad getpublickey(const std::string& path);

// A password-protected private key in PEM form (encrypted PKCS #8, or the traditional form with an
// encryption header); the password's bytes are handed to the decryption as they are, whatever
// they hold. A missing file gives "Error, Private Key File <path> not found!" (whatever the
// password); a wrong password, a file with no PEM private key or a damaged key (one whose private
// half does not belong to its public half, such as an RSA modulus that is not the product of its
// primes) gives "Error, Incorrect Password for Private Key!". A file that cannot be read throws
// std::runtime_error.
KeyLoad getprivatekey(const std::string& path, const std::string& password);

// The Base64 text of the signature of `structure`'s canonical JSON. Throws for a key that is not
// an RSA private key and for a structure with no canonical form (NaN, infinities, integers beyond
// 2^53 - 1).
std::string signstruct(const Value& structure, const Key& privatekey);

// True when `signature` is a valid signature of `structure` under `publickey`; false when the
// check fails (another structure or key, an empty signature, a key that is not an RSA key).
// Throws std::invalid_argument for a signature text that is not Base64 and for a structure with
// no canonical form.
bool verifystruct(const Value& structure, const std::string& signature, const Key& publickey);

}  // namespace veltrosan::crypto
