#include "crypto/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace veltrosan::crypto {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The oldest OpenSSL error of the thread's queue, and an empty queue afterwards, so that a
// failure here never shows up in a later, unrelated check.
std::string take_openssl_error() {
    const unsigned long code = ERR_peek_error();
    std::string text = "no detail";
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

[[noreturn]] void throw_openssl(const std::string& what) {
    throw std::runtime_error(what + " (" + take_openssl_error() + ")");
}

// A PEM key is a few kilobytes (about 13 KiB for a 16384-bit RSA private key); nothing a user
// could mean as a key file comes near this.
constexpr std::size_t kMaxKeyFileBytes = std::size_t{4} << 20;

// The whole file, or nothing when it does not exist (an empty path included). Every other
// failure to read it (a directory, a special file, no permission, over 4 MiB) throws.
std::optional<std::string> read_key_file(const std::string& path) {
    files::FileRead file = files::read_regular_file(path, kMaxKeyFileBytes);
    if (file.status == files::FileRead::Status::Missing) return std::nullopt;
    if (file.status == files::FileRead::Status::Failed) {
        throw std::runtime_error("cannot read the key file " + path + ": " + file.reason);
    }
    return std::move(file.bytes);
}

BioPtr memory_bio(const std::string& bytes) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) throw_openssl("cannot hold the key file in memory");
    return bio;
}

// Every PEM read gets one of the two pass-phrase callbacks below. Without one, OpenSSL's default
// asks for a pass phrase on the terminal and waits there for ever (a public key file that holds an
// encrypted private key would do that), and no key read of this batch program may wait for a user.

// Public keys need no pass phrase: anything encrypted is simply no public key.
int refuse_password(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return -1; }

// Hands the password to the PEM reader by length, so that it may hold any byte, a zero included. A
// password longer than the reader's buffer fails as a wrong one would, never by asking instead.
struct Password {
    const char* data;
    std::size_t size;
};

int password_callback(char* buf, int size, int /*rwflag*/, void* userdata) {
    const auto* password = static_cast<const Password*>(userdata);
    if (password == nullptr || size < 0 || password->size > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, password->data, password->size);
    return static_cast<int>(password->size);
}

// SubjectPublicKeyInfo ("PUBLIC KEY"), or else the PKCS #1 form ("RSA PUBLIC KEY").
EVP_PKEY* read_public_pem(const std::string& pem) {
    if (EVP_PKEY* key = PEM_read_bio_PUBKEY(memory_bio(pem).get(), nullptr, refuse_password, nullptr)) {
        return key;
    }
    ERR_clear_error();
    unsigned char* der = nullptr;
    long der_size = 0;
    if (PEM_bytes_read_bio(&der, &der_size, nullptr, PEM_STRING_RSA_PUBLIC, memory_bio(pem).get(),
                           refuse_password, nullptr) != 1) {
        return nullptr;
    }
    const unsigned char* p = der;
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der_size);
    OPENSSL_free(der);
    return key;
}

// The pair checks run in this process, for paircheckcount.
std::atomic<std::size_t> pair_checks{0};

// Whether the private half of a decoded key belongs to its public half. A PEM file can decode and
// still be damaged (an RSA modulus that is not the product of the primes): such a key signs, but
// nothing it signs ever verifies, so it is no more usable than a key that does not decrypt. A key
// type with no such check (-2) is taken as it is.
bool pair_holds(EVP_PKEY* key) {
    pair_checks.fetch_add(1, std::memory_order_relaxed);
    const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) throw_openssl("cannot check the private key");
    const int checked = EVP_PKEY_pairwise_check(ctx.get());
    return checked == 1 || checked == -2;
}

// The pair check of a large key takes seconds (about 5 s of CPU for 8192 bits), and a run reads the
// same key file for every call. What a run remembers of a key that passed is the SHA-256 digest of
// its decoded encoding: it tells the same key again, and nothing of the key can be had from it.
// Every load still reads the file and decrypts it with the password it is given.
using KeyDigest = std::array<unsigned char, 32>;

KeyDigest private_digest(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int size = i2d_PrivateKey(key, &der);
    if (size <= 0) throw_openssl("cannot encode the private key");
    KeyDigest digest{};
    unsigned int digest_size = 0;
    const int made =
        EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digest_size, EVP_sha256(), nullptr);
    OPENSSL_clear_free(der, static_cast<std::size_t>(size));
    if (made != 1 || digest_size != digest.size()) throw_openssl("cannot digest the private key");
    return digest;
}

// pair_holds, run once per run for each key that passes it. The check itself runs unguarded: two
// threads that load one key at once may both check it.
bool pair_holds_once(EVP_PKEY* key) {
    static std::mutex guard;
    static std::set<KeyDigest> passed;
    const KeyDigest digest = private_digest(key);
    {
        const std::lock_guard<std::mutex> lock(guard);
        if (passed.contains(digest)) return true;
    }
    if (!pair_holds(key)) return false;
    const std::lock_guard<std::mutex> lock(guard);
    passed.insert(digest);
    return true;
}

bool is_rsa(const Key& key) {
    return key && (EVP_PKEY_is_a(key.get(), "RSA") == 1 || EVP_PKEY_is_a(key.get(), "RSA-PSS") == 1);
}

// Whether an RSA-PSS key's least salt, where it is restricted to one, is no larger than the salt the
// signature uses: the encoded message's length (one bit short of the modulus, in whole octets) less
// the SHA-256 digest and two octets. The library's own set-up check lets a least salt two octets
// beyond that pass, and the key then signs with a salt its restriction forbids.
bool least_salt_fits(EVP_PKEY* key) {
    int least = 0;
    if (EVP_PKEY_get_int_param(key, OSSL_PKEY_PARAM_RSA_PSS_SALTLEN, &least) != 1) {
        ERR_clear_error();
        return true;  // no restriction
    }
    const int encoded_bytes = (EVP_PKEY_get_bits(key) - 1 + 7) / 8;
    return least <= encoded_bytes - EVP_MD_get_size(EVP_sha256()) - 2;
}

// RSASSA-PSS with SHA-256 for MGF1 and the largest salt the key allows, on either side; false for
// a key whose restrictions forbid it.
bool set_pss(EVP_PKEY_CTX* pctx) {
    return least_salt_fits(EVP_PKEY_CTX_get0_pkey(pctx)) &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_MAX) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0;
}

// Whether the library lets `key` make (a private key) or check (a public key) the signature of this
// program. An RSA-PSS key may carry restrictions (a hash, an MGF1 hash, a least salt) that forbid
// it; setting the signature up is what applies them, exactly as signing would.
bool allows_the_scheme(EVP_PKEY* key, bool signing) {
    const MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw_openssl("cannot prepare an RSA-PSS check");
    EVP_PKEY_CTX* pctx = nullptr;
    const bool set = (signing ? EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key)
                              : EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key)) == 1 &&
                     set_pss(pctx);
    ERR_clear_error();
    return set;
}

// The kind of a key that is no RSA key, for the user: its type, and its curve where it has one.
std::string key_kind(EVP_PKEY* key) {
    std::string kind = EVP_PKEY_get0_type_name(key) != nullptr ? EVP_PKEY_get0_type_name(key) : "unknown";
    char group[80];
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1)
        kind += " (" + std::string(group) + ")";
    ERR_clear_error();
    return kind;
}

// The message refusing a key that cannot serve this program's signature, or empty for one that can.
// `file` names the key file as the messages do ("Private Key File keys/priv.pem").
std::string misfit(const Key& key, bool signing, const std::string& file) {
    if (!is_rsa(key)) {
        return "Error, " + file + " holds a key of type " + key_kind(key.get()) + ", not RSA!";
    }
    if (EVP_PKEY_is_a(key.get(), "RSA-PSS") == 1 && !allows_the_scheme(key.get(), signing)) {
        return "Error, " + file +
               " holds an RSA-PSS key restricted to other signatures than RSA-PSS with SHA-256, "
               "MGF1-SHA-256 and the maximum salt!";
    }
    return "";
}

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::size_t paircheckcount() { return pair_checks.load(std::memory_order_relaxed); }

Key::Key(evp_pkey_st* pkey) : pkey_(pkey, EVP_PKEY_free) {}

KeyLoad getpublickey(const std::string& path) {
    const std::optional<std::string> pem = read_key_file(path);
    if (!pem) return {false, Key(), "Error, Public Key File " + path + " not found!"};
    EVP_PKEY* key = read_public_pem(*pem);
    if (key == nullptr) throw_openssl("the public key file " + path + " holds no PEM public key");
    return {true, Key(key), ""};
}

std::string refusepublickey(const Key& publickey, const std::string& path) {
    return misfit(publickey, false, "Public Key File " + path);
}

KeyLoad getprivatekey(const std::string& path, const std::string& password) {
    std::optional<std::string> pem = read_key_file(path);
    if (!pem) return {false, Key(), "Error, Private Key File " + path + " not found!"};
    Password secret{password.data(), password.size()};
    const Key key(PEM_read_bio_PrivateKey_ex(memory_bio(*pem).get(), nullptr, password_callback, &secret,
                                             nullptr, nullptr));
    OPENSSL_cleanse(pem->data(), pem->size());
    // A key of another type decodes too: it is refused for what it is, before its pair check.
    if (key) {
        if (std::string refusal = misfit(key, true, "Private Key File " + path); !refusal.empty()) {
            return {false, Key(), std::move(refusal)};
        }
    }
    if (!key || !pair_holds_once(key.get())) {
        ERR_clear_error();
        return {false, Key(), "Error, Incorrect Password for Private Key!"};
    }
    return {true, key, ""};
}

std::string signstruct(const Value& structure, const Key& privatekey) {
    if (!is_rsa(privatekey)) throw std::invalid_argument("signing needs an RSA private key");
    const std::string message = json::canonical(structure);
    const MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, privatekey.get()) != 1 ||
        !set_pss(pctx)) {
        throw_openssl("cannot prepare the RSA-PSS signature");
    }
    std::size_t size = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &size, bytes_of(message), message.size()) != 1) {
        throw_openssl("cannot size the RSA-PSS signature");
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       bytes_of(message), message.size()) != 1) {
        throw_openssl("cannot make the RSA-PSS signature");
    }
    signature.resize(size);
    return base64::encode(signature);
}

bool verifystruct(const Value& structure, const std::string& signature, const Key& publickey) {
    const std::optional<std::string> raw = base64::decode(signature);
    if (!raw) throw std::invalid_argument("the signature text is not Base64");
    const std::string message = json::canonical(structure);
    if (!is_rsa(publickey)) return false;
    const MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    const bool valid =
        ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, publickey.get()) == 1 &&
        set_pss(pctx) &&
        EVP_DigestVerify(ctx.get(), bytes_of(*raw), raw->size(), bytes_of(message), message.size()) == 1;
    ERR_clear_error();
    return valid;
}

}  // namespace veltrosan::crypto
