#include "crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "crypto/key_fixtures.hpp"
#include "support/fifo_writer.hpp"
#include "support/process.hpp"

namespace veltrosan::crypto {
namespace {

using testing::TempDir;

// A password with a zero byte, a non-ASCII letter and a byte that is no UTF-8: the whole length
// must reach the key decryption.
const std::string kPassword = std::string("pass\0word ", 10) + "\xC3\xA7\xFF";
// The damaged key's password, plain enough for a YAML file of the program's runs.
const std::string kDamagedPassword = "damaged pass";

// Two RSA keys for the whole suite (generating keys is the slow part), written once as files.
class Keys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const testing::PemKeys mine = testing::make_rsa_pems(2048, kPassword);
        const testing::PemKeys foreign = testing::make_rsa_pems(1024, kPassword);
        const auto [ec_private, ec_public] = testing::make_ec_pems(kPassword);
        const auto [ed_private, ed_public] = testing::make_ed25519_pems(kPassword);
        const testing::PemKeys damaged = testing::make_damaged_rsa_pems(1024, kDamagedPassword);
        dir_->write("pkcs8.pem", mine.pkcs8_encrypted);
        dir_->write("traditional.pem", mine.traditional_encrypted);
        dir_->write("spki.pem", mine.spki);
        dir_->write("pkcs1.pem", mine.pkcs1_public);
        dir_->write("foreign.pem", foreign.pkcs8_encrypted);
        dir_->write("foreign_pub.pem", foreign.spki);
        dir_->write("ec.pem", ec_private);
        dir_->write("ec_pub.pem", ec_public);
        dir_->write("ed25519.pem", ed_private);
        dir_->write("ed25519_pub.pem", ed_public);
        dir_->write("damaged_plain.pem", damaged.pkcs8_plain);
        dir_->write("damaged_pkcs8.pem", damaged.pkcs8_encrypted);
        dir_->write("damaged_traditional.pem", damaged.traditional_encrypted);
        dir_->write("damaged_pub.pem", damaged.spki);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string file(const std::string& name) { return dir_->file(name); }
    static Key private_key(const std::string& name = "pkcs8.pem") {
        KeyLoad load = getprivatekey(file(name), kPassword);
        if (!load.ok) throw std::runtime_error(load.message);
        return load.key;
    }
    static Key public_key(const std::string& name = "spki.pem") {
        KeyLoad load = getpublickey(file(name));
        if (!load.ok) throw std::runtime_error(load.message);
        return load.key;
    }

    static TempDir* dir_;
};
TempDir* Keys::dir_ = nullptr;

Value sample_structure() {
    return Value::map({
        {"process",
         Value::map({{"uuid", "0f6c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5"}, {"operation", "brenvoll 0.1.1"}})},
        {"tool", "veltrosan"},
        {"project", ""},
        {"call", Value::map({{"turns", 3}, {"trust", 87.5}, {"language", Value::map({{"pt", 12.25}})}})},
        {"dialog", Value::list({Value::map({{"text", "Olá, ação"}, {"start", 0.0}, {"end", 1.5}})})},
    });
}

std::string openssl_program() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/openssl";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

TEST_F(Keys, LoadsEveryPemForm) {
    const std::vector<std::pair<const char*, const char*>> forms = {
        {"pkcs8.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
        {"traditional.pem", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED"},
        {"spki.pem", "-----BEGIN PUBLIC KEY-----"},
        {"pkcs1.pem", "-----BEGIN RSA PUBLIC KEY-----"},
    };
    for (const auto& [name, head] : forms) {
        std::ifstream in(file(name));
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(pem.starts_with(head)) << pem;
    }
    for (const char* name : {"pkcs8.pem", "traditional.pem"}) {
        const KeyLoad load = getprivatekey(file(name), kPassword);
        EXPECT_TRUE(load.ok) << name << ": " << load.message;
        EXPECT_TRUE(load.key) << name;
        EXPECT_EQ(load.message, "") << name;
    }
    for (const char* name : {"spki.pem", "pkcs1.pem"}) {
        const KeyLoad load = getpublickey(file(name));
        EXPECT_TRUE(load.ok) << name << ": " << load.message;
        EXPECT_TRUE(load.key) << name;
    }
    // Every private form signs what every public form accepts.
    const Value s = sample_structure();
    for (const char* priv : {"pkcs8.pem", "traditional.pem"}) {
        const std::string signature = signstruct(s, private_key(priv));
        for (const char* pub : {"spki.pem", "pkcs1.pem"}) {
            EXPECT_TRUE(verifystruct(s, signature, public_key(pub))) << priv << " / " << pub;
        }
    }
}

TEST_F(Keys, LoadMessages) {
    struct Case {
        std::string path;
        std::string password;
        bool is_public;
        std::string message;
    };
    dir_->write("not_a_key.pem", "just some text\n");
    const std::vector<Case> cases = {
        {"", "", true, "Error, Public Key File  not found!"},
        {file("missing.pem"), "", true, "Error, Public Key File " + file("missing.pem") + " not found!"},
        {file("no/such/dir/pub.pem"), "", true,
         "Error, Public Key File " + file("no/such/dir/pub.pem") + " not found!"},
        // A missing file is reported as missing, whatever the password.
        {file("missing.pem"), "wrong", false,
         "Error, Private Key File " + file("missing.pem") + " not found!"},
        {"", "", false, "Error, Private Key File  not found!"},
        {file("pkcs8.pem"), "wrong", false, "Error, Incorrect Password for Private Key!"},
        {file("traditional.pem"), "wrong", false, "Error, Incorrect Password for Private Key!"},
        // The password ends at its length, not at its first zero byte.
        {file("pkcs8.pem"), "pass", false, "Error, Incorrect Password for Private Key!"},
        {file("pkcs8.pem"), "", false, "Error, Incorrect Password for Private Key!"},
        {file("not_a_key.pem"), kPassword, false, "Error, Incorrect Password for Private Key!"},
        {file("spki.pem"), kPassword, false, "Error, Incorrect Password for Private Key!"},
    };
    for (const Case& c : cases) {
        const KeyLoad load = c.is_public ? getpublickey(c.path) : getprivatekey(c.path, c.password);
        EXPECT_FALSE(load.ok) << c.path;
        EXPECT_FALSE(load.key) << c.path;
        EXPECT_EQ(load.message, c.message) << c.path;
    }
}

// A key whose modulus is not the product of its primes decodes (the PEM is sound) but signs nothing
// that verifies; it is refused like a key that does not decrypt, encrypted or not, in either form.
TEST_F(Keys, DamagedPrivateKeysAreRefused) {
    std::ifstream in(file("damaged_plain.pem"));
    const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(plain.starts_with("-----BEGIN PRIVATE KEY-----")) << plain;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())), &BIO_free);
    const Key decoded(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(decoded) << "the damaged key does not even decode";
    const Value s = sample_structure();
    EXPECT_FALSE(verifystruct(s, signstruct(s, decoded), public_key("damaged_pub.pem")));

    for (const char* name : {"damaged_plain.pem", "damaged_pkcs8.pem", "damaged_traditional.pem"}) {
        const KeyLoad load = getprivatekey(file(name), kDamagedPassword);
        EXPECT_FALSE(load.ok) << name;
        EXPECT_FALSE(load.key) << name;
        EXPECT_EQ(load.message, "Error, Incorrect Password for Private Key!") << name;
    }
    // A sound key still loads after a refused one: the refusal leaves no error behind.
    EXPECT_TRUE(getprivatekey(file("pkcs8.pem"), kPassword).ok);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Keys, UnreadableFilesAndNonPemPublicKeysAreUnexpectedFailures) {
    dir_->write("not_a_key.pem", "just some text\n");
    EXPECT_THROW(getpublickey(file("not_a_key.pem")), std::runtime_error);
    EXPECT_THROW(getpublickey(file("pkcs8.pem")), std::runtime_error);  // a private key is no public key
    EXPECT_THROW(getpublickey(dir_->path()), std::runtime_error);
    EXPECT_THROW(getprivatekey(dir_->path(), kPassword), std::runtime_error);
    EXPECT_THROW(getpublickey(file("spki.pem/x")), std::runtime_error);  // a file where a folder should be
    if (::geteuid() != 0) {                                              // the superuser reads any file
        dir_->write("locked.pem", "");
        ASSERT_EQ(::chmod(file("locked.pem").c_str(), 0), 0);
        EXPECT_THROW(getpublickey(file("locked.pem")), std::runtime_error);
        EXPECT_THROW(getprivatekey(file("locked.pem"), kPassword), std::runtime_error);
    }
}

// A FIFO, a device or an oversized file where a key file is expected is refused before anything is
// read from it: nothing blocks, nothing fills the memory. 4 MiB is the bound, the padding of a
// valid key included.
TEST_F(Keys, OnlyRegularKeyFilesOfAtMostFourMiBAreRead) {
    TempDir dir;
    std::ifstream spki_in(file("spki.pem"));
    const std::string spki((std::istreambuf_iterator<char>(spki_in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kBound = std::size_t{4} << 20;
    dir.write("at_bound.pem", spki + std::string(kBound - spki.size(), '\n'));
    dir.write("over_bound.pem", spki + std::string(kBound - spki.size() + 1, '\n'));
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.pem").c_str()), 0);
    const testing::FifoWriter public_fifo(dir.file("public_fifo.pem"), spki);
    std::ifstream pkcs8_in(file("pkcs8.pem"));
    const testing::FifoWriter private_fifo(
        dir.file("private_fifo.pem"),
        std::string((std::istreambuf_iterator<char>(pkcs8_in)), std::istreambuf_iterator<char>()));

    EXPECT_TRUE(getpublickey(dir.file("at_bound.pem")).ok);
    const struct {
        std::string name;
        bool is_public;
        std::string reason;
    } cases[] = {
        {"public_fifo.pem", true, "not a regular file"}, {"private_fifo.pem", false, "not a regular file"},
        {"zero.pem", true, "not a regular file"},        {"zero.pem", false, "not a regular file"},
        {"over_bound.pem", true, "larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        try {
            const KeyLoad load = c.is_public ? getpublickey(path) : getprivatekey(path, kPassword);
            ADD_FAILURE() << c.name << " was read: " << load.ok << " " << load.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read the key file " + path + ": " + c.reason) << c.name;
        }
    }
}

TEST_F(Keys, SignaturesAreRandomizedAndVerify) {
    const Value s = sample_structure();
    const std::string first = signstruct(s, private_key());
    const std::string second = signstruct(s, private_key());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 344u);  // 256 bytes in padded Base64
    EXPECT_EQ(base64::encode(*base64::decode(first)), first);
    EXPECT_TRUE(verifystruct(s, first, public_key()));
    EXPECT_TRUE(verifystruct(s, second, public_key()));
}

TEST_F(Keys, VerificationFollowsTheCanonicalForm) {
    const Value s = sample_structure();
    const std::string signature = signstruct(s, private_key());

    // Same members in another insertion order, and 87.5 / 12.25 kept but 3 written as 3.0: the
    // canonical form is the same.
    const Value reordered = Value::map({
        {"dialog", Value::list({Value::map({{"end", 1.5}, {"start", 0.0}, {"text", "Olá, ação"}})})},
        {"call", Value::map({{"language", Value::map({{"pt", 12.25}})}, {"trust", 87.5}, {"turns", 3.0}})},
        {"project", ""},
        {"tool", "veltrosan"},
        {"process",
         Value::map({{"operation", "brenvoll 0.1.1"}, {"uuid", "0f6c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5"}})},
    });
    EXPECT_TRUE(verifystruct(reordered, signature, public_key()));

    Value changed_text = s.deepcopy();
    changed_text["dialog"][0]["text"] = "Olá, açao";
    EXPECT_FALSE(verifystruct(changed_text, signature, public_key()));
    Value changed_number = s.deepcopy();
    changed_number["call"]["turns"] = 4;
    EXPECT_FALSE(verifystruct(changed_number, signature, public_key()));
    Value added_member = s.deepcopy();
    added_member["process"]["signature"] = signature;
    EXPECT_FALSE(verifystruct(added_member, signature, public_key()));

    EXPECT_FALSE(verifystruct(s, signature, public_key("foreign_pub.pem")));
    EXPECT_FALSE(verifystruct(s, "", public_key()));
    EXPECT_FALSE(verifystruct(s, signature, public_key("ec_pub.pem")));
    std::string flipped = signature;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verifystruct(s, flipped, public_key()));
}

TEST_F(Keys, FailuresThatAreNoVerdict) {
    const Value s = sample_structure();
    const std::string signature = signstruct(s, private_key());
    for (const std::string& bad : {signature.substr(1), std::string("not base64!"), signature + "\n"}) {
        EXPECT_THROW(verifystruct(s, bad, public_key()), std::invalid_argument) << bad;
    }
    Value nan = s.deepcopy();
    nan["call"]["trust"] = std::nan("");
    EXPECT_THROW(signstruct(nan, private_key()), std::invalid_argument);
    EXPECT_THROW(verifystruct(nan, signature, public_key()), std::invalid_argument);

    // getprivatekey refuses an EC key; one made here still cannot sign.
    const Key ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    EXPECT_THROW(signstruct(s, ec), std::invalid_argument);
    EXPECT_THROW(signstruct(s, Key()), std::invalid_argument);
}

// A key of another type decrypts but can never make or check the signature: each side refuses it
// with a message that names the file and the type.
TEST_F(Keys, KeysOfAnotherTypeAreRefusedNamingTheFileAndTheType) {
    const struct {
        const char* name;
        const char* type;
    } cases[] = {{"ec", "EC (prime256v1)"}, {"ed25519", "ED25519"}};
    for (const auto& c : cases) {
        const std::string private_file = file(std::string(c.name) + ".pem");
        const KeyLoad load = getprivatekey(private_file, kPassword);
        EXPECT_FALSE(load.ok) << c.name;
        EXPECT_FALSE(load.key) << c.name;
        EXPECT_EQ(load.message, "Error, Private Key File " + private_file + " holds a key of type " + c.type +
                                    ", not RSA!");
        // The password is still checked first: a wrong one says so, whatever the key holds.
        EXPECT_EQ(getprivatekey(private_file, "wrong").message, "Error, Incorrect Password for Private Key!");

        const std::string public_file = file(std::string(c.name) + "_pub.pem");
        EXPECT_EQ(refusepublickey(public_key(std::string(c.name) + "_pub.pem"), public_file),
                  "Error, Public Key File " + public_file + " holds a key of type " + c.type + ", not RSA!");
    }
    EXPECT_EQ(refusepublickey(public_key("spki.pem"), "spki.pem"), "");
    EXPECT_EQ(refusepublickey(public_key("pkcs1.pem"), "pkcs1.pem"), "");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// An RSA-PSS key is an RSA key that may restrict the signatures it makes. Where its restrictions
// allow SHA-256, MGF1-SHA-256 and the maximum salt it signs, and its own public key (and the openssl
// command) verifies; otherwise both halves are refused. The maximum salt is the encoded message (one
// bit short of the modulus, in whole octets) less the digest and two octets: 128 - 32 - 2 = 94 for
// 1024 and for 1025 bits, where the modulus takes 129 octets.
TEST_F(Keys, RsaPssKeysSignWhereTheirRestrictionsAllow) {
    const std::string openssl = openssl_program();
    const std::string restricted =
        " holds an RSA-PSS key restricted to other signatures than RSA-PSS with SHA-256, MGF1-SHA-256 and "
        "the maximum salt!";
    const struct {
        const char* what;
        unsigned bits;
        testing::PssRestrictions restrictions;
        bool usable;
    } cases[] = {
        {"no restrictions", 1024, {}, true},
        {"SHA-256, MGF1-SHA-256, salt 32", 1024, {"SHA256", "SHA256", 32}, true},
        {"SHA-256, MGF1-SHA-256, the maximum salt", 1024, {"SHA256", "SHA256", 94}, true},
        {"SHA-256, MGF1-SHA-256, the maximum salt of 1025 bits", 1025, {"SHA256", "SHA256", 94}, true},
        // The MGF1 hash not given stays SHA-1, the default of the format.
        {"SHA-256 only", 1024, {"SHA256", "", -1}, false},
        {"SHA-512", 1024, {"SHA512", "SHA512", -1}, false},
        {"MGF1-SHA-512", 1024, {"SHA256", "SHA512", 32}, false},
        // A least salt beyond the maximum: the library's set-up lets two octets more pass, and the key
        // would sign with a salt its own restriction forbids.
        {"least salt one beyond the maximum", 1024, {"SHA256", "SHA256", 95}, false},
        {"least salt two beyond the maximum", 1024, {"SHA256", "SHA256", 96}, false},
        {"least salt three beyond the maximum", 1024, {"SHA256", "SHA256", 97}, false},
        {"least salt one beyond the maximum of 1025 bits", 1025, {"SHA256", "SHA256", 95}, false},
    };
    const Value s = sample_structure();
    dir_->write("canonical.json", json::canonical(s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [private_pem, public_pem] = testing::make_rsa_pss_pems(c.bits, c.restrictions, kPassword);
        ASSERT_TRUE(public_pem.starts_with("-----BEGIN PUBLIC KEY-----")) << public_pem;
        dir_->write("pss.pem", private_pem);
        dir_->write("pss_pub.pem", public_pem);
        const KeyLoad priv = getprivatekey(file("pss.pem"), kPassword);
        const Key pub = public_key("pss_pub.pem");
        if (!c.usable) {
            EXPECT_FALSE(priv.ok);
            EXPECT_EQ(priv.message, "Error, Private Key File " + file("pss.pem") + restricted);
            EXPECT_EQ(refusepublickey(pub, file("pss_pub.pem")),
                      "Error, Public Key File " + file("pss_pub.pem") + restricted);
            // Nor does the key sign, nor its public half accept a signature, when it reaches the
            // signature without getprivatekey: the openssl command signs with the largest salt even
            // where the key's least salt is larger.
            std::unique_ptr<BIO, decltype(&BIO_free)> bio(
                BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), &BIO_free);
            const Key decoded(PEM_read_bio_PrivateKey(
                bio.get(), nullptr,
                [](char* buf, int size, int, void*) {
                    if (kPassword.size() > static_cast<std::size_t>(size)) return -1;
                    kPassword.copy(buf, kPassword.size());
                    return static_cast<int>(kPassword.size());
                },
                nullptr));
            ASSERT_TRUE(decoded);
            EXPECT_THROW(signstruct(s, decoded), std::runtime_error);
            if (openssl.empty() || c.restrictions.saltlen < 0) continue;
            const auto write_plain = [&](BIO* b) {
                return PEM_write_bio_PrivateKey(b, decoded.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
            };
            dir_->write("pss_plain.pem", testing::key_fixture_detail::pem_text(write_plain));
            const testing::ProcessResult by_tool = testing::run_process(
                {openssl, "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                 "rsa_pss_saltlen:max", "-sigopt", "rsa_mgf1_md:sha256", "-sign", file("pss_plain.pem"),
                 "-out", file("pss_tool.sig"), file("canonical.json")});
            std::filesystem::remove(file("pss_plain.pem"));
            if (by_tool.status != 0) continue;  // the library refused the key itself
            std::ifstream in(file("pss_tool.sig"), std::ios::binary);
            const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_FALSE(verifystruct(s, base64::encode(raw), pub));
            continue;
        }
        ASSERT_TRUE(priv.ok) << priv.message;
        EXPECT_EQ(refusepublickey(pub, file("pss_pub.pem")), "");
        const std::string signature = signstruct(s, priv.key);
        EXPECT_TRUE(verifystruct(s, signature, pub));
        EXPECT_FALSE(verifystruct(s, signature, public_key()));
        EXPECT_FALSE(verifystruct(s, signstruct(s, private_key()), pub));
        if (openssl.empty()) continue;
        // The salt is the largest a 1024-bit key allows: 128 - 32 - 2 = 94 octets.
        dir_->write("pss.sig", *base64::decode(signature));
        const testing::ProcessResult checked = testing::run_process(
            {openssl, "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:94",
             "-sigopt", "rsa_mgf1_md:sha256", "-verify", file("pss_pub.pem"), "-signature", file("pss.sig"),
             file("canonical.json")});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// The pair check runs once per key that passes it, whatever file or form it is read from again;
// every load still decrypts the file with its password, and a key that fails is checked every time.
TEST_F(Keys, ThePairCheckRunsOncePerKeyThatPassesIt) {
    TempDir dir;
    const testing::PemKeys first = testing::make_rsa_pems(1024, kPassword);
    const testing::PemKeys second = testing::make_rsa_pems(1024, kPassword);
    dir.write("first.pem", first.pkcs8_encrypted);
    dir.write("first_traditional.pem", first.traditional_encrypted);
    dir.write("second.pem", second.pkcs8_encrypted);
    const std::size_t before = paircheckcount();
    const auto checks = [&] { return paircheckcount() - before; };

    EXPECT_TRUE(getprivatekey(dir.file("first.pem"), kPassword).ok);
    EXPECT_EQ(checks(), 1u);
    for (int call = 0; call < 3; ++call) EXPECT_TRUE(getprivatekey(dir.file("first.pem"), kPassword).ok);
    EXPECT_TRUE(getprivatekey(dir.file("first_traditional.pem"), kPassword).ok);
    EXPECT_EQ(checks(), 1u);
    // The password is still checked at every load, and a wrong one comes before any pair check.
    EXPECT_EQ(getprivatekey(dir.file("first.pem"), "wrong").message,
              "Error, Incorrect Password for Private Key!");
    EXPECT_EQ(checks(), 1u);

    // Another key, or the file rewritten with it, is checked once more.
    EXPECT_TRUE(getprivatekey(dir.file("second.pem"), kPassword).ok);
    dir.write("first.pem", second.pkcs8_encrypted);
    EXPECT_TRUE(getprivatekey(dir.file("first.pem"), kPassword).ok);
    EXPECT_EQ(checks(), 2u);

    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(getprivatekey(file("damaged_pkcs8.pem"), kDamagedPassword).message,
                  "Error, Incorrect Password for Private Key!");
    }
    EXPECT_EQ(checks(), 4u);
}

TEST_F(Keys, OpensslCommandAgreesOnTheScheme) {
    const std::string openssl = openssl_program();
    if (openssl.empty()) GTEST_SKIP() << "the openssl command is not installed";
    const Value s = sample_structure();
    dir_->write("canonical.json", json::canonical(s));
    dir_->write("ours.sig", *base64::decode(signstruct(s, private_key())));

    // Our signature, checked with the salt length pinned to the maximum: 256 - 32 - 2 = 222 octets
    // for a 2048-bit key.
    const auto verify = [&](const std::string& sig) {
        return testing::run_process({openssl, "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                     "rsa_pss_saltlen:222", "-sigopt", "rsa_mgf1_md:sha256", "-verify",
                                     file("spki.pem"), "-signature", sig, file("canonical.json")});
    };
    const testing::ProcessResult ours = verify(file("ours.sig"));
    EXPECT_EQ(ours.status, 0) << ours.out << ours.err;
    EXPECT_NE(ours.out.find("Verified OK"), std::string::npos) << ours.out;

    // And a signature the command makes with the maximum salt verifies here.
    const testing::PemKeys tool_keys = testing::make_rsa_pems(1024, "tool-pass");
    dir_->write("tool_key.pem", tool_keys.pkcs8_encrypted);
    dir_->write("tool_pub.pem", tool_keys.spki);
    const testing::ProcessResult signed_by_tool = testing::run_process(
        {openssl, "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:max",
         "-sigopt", "rsa_mgf1_md:sha256", "-sign", file("tool_key.pem"), "-passin", "pass:tool-pass", "-out",
         file("tool.sig"), file("canonical.json")});
    ASSERT_EQ(signed_by_tool.status, 0) << signed_by_tool.err;
    std::ifstream in(file("tool.sig"), std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(verifystruct(s, base64::encode(raw), public_key("tool_pub.pem")));
    EXPECT_FALSE(verifystruct(s, base64::encode(raw), public_key()));
}

// The program as a user starts it on a terminal, with signing configured: the key files are read
// before any audio, so a call file that holds no audio is enough. Killed after a minute should it
// wait for anything (a pass phrase, a FIFO's writer).
class SigningRun : public Keys {
protected:
    testing::ProcessResult run(const std::string& public_file, const std::string& private_file,
                               const std::string& password) {
        run_dir_.write("keys.yaml", "hf: t\npkpass: '" + password + "'\n");
        run_dir_.write("veltrosan.yaml",
                       "DIARIZATION: {hp_token: $key:hf}\n"
                       "SIGNATURE:\n  dosignature: true\n  publickey_file: '" +
                           public_file + "'\n  privatekey_file: '" + private_file +
                           "'\n  privatekey_password: $key:pkpass\n");
        run_dir_.write("tag.yaml", "");
        run_dir_.write("L01_A1_C1_2024-01-15.wav", "no audio");
        std::filesystem::create_directories(run_dir_.file("out"));
        testing::ProcessOptions terminal;
        terminal.cwd = run_dir_.path();
        terminal.pseudo_terminal = true;
        terminal.env = {"TZ=UTC"};
        return testing::run_process({"/usr/bin/timeout", "--foreground", "-s", "KILL", "60",
                                     VELTROSAN_PROGRAM, "L01_A1_C1_2024-01-15.wav", "out"},
                                    terminal);
    }

    TempDir run_dir_;
};

TEST_F(SigningRun, NoKeyReadAsksForAPassPhraseOrWaits) {
    const testing::FifoWriter fifo(run_dir_.file("fifo.pem"), "");
    const struct {
        const char* what;
        std::string public_file;
        std::string private_file;
        std::string password;
        int status;
        std::string said;  // in the fatal lines or the unexpected-failure line
    } cases[] = {
        {"public key file holding an encrypted private key", file("pkcs8.pem"), file("pkcs8.pem"), "x", 1,
         "brenvoll: unexpected failure: std::runtime_error: the public key file " + file("pkcs8.pem") +
             " holds no PEM public key"},
        {"public key file that is a FIFO", "fifo.pem", file("pkcs8.pem"), "x", 1,
         "cannot read the key file fifo.pem: not a regular file"},
        {"wrong password", file("spki.pem"), file("pkcs8.pem"), "wrong", 2,
         "Details:  Error, Incorrect Password for Private Key!"},
        {"empty password", file("spki.pem"), file("traditional.pem"), "", 2,
         "Details:  Error, Incorrect Password for Private Key!"},
        {"private key file that is no key", file("spki.pem"), file("spki.pem"), "", 2,
         "Details:  Error, Incorrect Password for Private Key!"},
    };
    for (const auto& c : cases) {
        const testing::ProcessResult r = run(c.public_file, c.private_file, c.password);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("pass phrase"), std::string::npos) << c.what << "\n" << r.out;
    }
}

// A damaged private key ends the run as one that does not decrypt, before any audio is read (the
// call file holds none, so reading it would end the run otherwise).
TEST_F(SigningRun, DamagedPrivateKeyEndsTheRunBeforeAnyAudio) {
    for (const char* name : {"damaged_plain.pem", "damaged_pkcs8.pem", "damaged_traditional.pem"}) {
        const testing::ProcessResult r = run(file("damaged_pub.pem"), file(name), kDamagedPassword);
        EXPECT_EQ(r.status, 2) << name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Details:  Error, Incorrect Password for Private Key!"), std::string::npos)
            << name << "\n"
            << r.out << r.err;
        EXPECT_EQ(r.err, "") << name;
    }
}

}  // namespace
}  // namespace veltrosan::crypto
