// RSA keys from PEM files and the signature of result structures: RSASSA-PSS with SHA-256,
// MGF1-SHA-256 and the largest salt the key allows, over the structure's canonical JSON bytes,
// carried as standard Base64 text. Every load reads its file anew; a run remembers only which
// private keys have passed their pair check (a digest of each).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/value.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace veltrosan::crypto {

// A key read from a PEM file; copies share the one OpenSSL object, which is freed with the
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

// A public key in PEM form (SubjectPublicKeyInfo, or PKCS #1 "RSA PUBLIC KEY"), of any type. A
// file that does not exist gives "Error, Public Key File <path> not found!". A file that cannot be
// read (a directory, a special file, no permission, over 4 MiB) or holds no PEM public key (an
// encrypted private key included) throws std::runtime_error.
KeyLoad getpublickey(const std::string& path);

// Empty when `publickey` can check this program's signatures: an RSA key, or an RSA-PSS key whose
// restrictions allow RSASSA-PSS with SHA-256, MGF1-SHA-256 and the maximum salt. Otherwise the
// message refusing the key file `path`: "Error, Public Key File <path> holds a key of type <type>,
// not RSA!" (the type as OpenSSL names it, an EC key's curve after it in brackets) or "Error, Public
// Key File <path> holds an RSA-PSS key restricted to other signatures than RSA-PSS with SHA-256,
// MGF1-SHA-256 and the maximum salt!".
std::string refusepublickey(const Key& publickey, const std::string& path);

// A password-protected private key in PEM form (encrypted PKCS #8, or the traditional form with an
// encryption header); the password's bytes are handed to the decryption as they are, whatever
// they hold. A missing file gives "Error, Private Key File <path> not found!" (whatever the
// password); a wrong password, a file with no PEM private key or a damaged key (one whose private
// half does not belong to its public half, such as an RSA modulus that is not the product of its
// primes) gives "Error, Incorrect Password for Private Key!". A key that cannot make this program's
// signature is refused as refusepublickey refuses a public one, the messages naming the "Private
// Key File <path>". A file that cannot be read throws std::runtime_error.
//
// The pair check runs once per process for each private key that passes it (the same key read
// again, from the same file or another, is known by a digest of its decoded encoding); a key that
// fails it is checked again at every load.
KeyLoad getprivatekey(const std::string& path, const std::string& password);

// How many pair checks getprivatekey has run in this process (for tests).
std::size_t paircheckcount();

// The Base64 text of the signature of `structure`'s canonical JSON. Throws for a key that is not
// an RSA (or RSA-PSS) private key, for an RSA-PSS key whose restrictions forbid the signature, and
// for a structure with no canonical form (NaN, infinities, integers beyond 2^53 - 1).
std::string signstruct(const Value& structure, const Key& privatekey);

// True when `signature` is a valid signature of `structure` under `publickey`; false when the
// check fails (another structure or key, an empty signature, a key that is not an RSA or RSA-PSS
// key, an RSA-PSS key whose restrictions forbid the signature).
// Throws std::invalid_argument for a signature text that is not Base64 and for a structure with
// no canonical form.
bool verifystruct(const Value& structure, const std::string& signature, const Key& publickey);

}  // namespace veltrosan::crypto
