/*
 * Builds the fixtures that the per-call configuration tests share. CallDir moves the process into
 * a fresh temporary folder for its lifetime and writes the YAML and key files a call reads there.
 * It can also launch the built program on an empty recording in that folder. Its constructor and
 * destructor both clear the run's tag option, so one test's tag cannot reach the next. The machine
 * helpers return DeviceQueries whose lambdas give fixed answers, and recording_loader stands in
 * for model loading by appending each size and options repr to a vector the caller owns.
 */
#include "callconfig_helpers.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <stdexcept>

#include "cli/runvalues.hpp"
#include "console/printplus.hpp"

namespace veltrosan::testing {

// dir_ is declared first, so the temporary folder already exists here. previous_ is read in the
// initializer list, before the body changes directory, so the destructor can return to the old
// folder.
CallDir::CallDir() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
    set_tag_option("");
    printplus(2);
}

CallDir::~CallDir() {
    // This runs in the body, before the members are destroyed, so the process has already left the
    // folder by the time dir_ goes away.
    std::filesystem::current_path(previous_);
    set_tag_option("");
}

void CallDir::write(const std::string& name, const std::string& content, mode_t mode) const {
    const std::string file = dir_.file(name);
    // Removing first lets a file left read-only by an earlier write, such as one with mode 0400,
    // be written again.
    std::filesystem::remove(file);
    {
        // The inner scope closes the stream, so the content is flushed before the mode changes.
        std::ofstream out(file, std::ios::binary);
        out << content;
    }
    ::chmod(file.c_str(), mode);
}

ProcessResult CallDir::run_program() const {
    // The recording is empty because these runs are expected to stop at the configuration stage,
    // before any audio is read.
    write("L1_ag_cu_20240101.wav", "");
    std::filesystem::create_directory(path("out"));
    ProcessOptions options;
    options.cwd = dir_.path();
    // cwd keeps the child in this folder, where it reads the three YAML files.
    return run_process({VELTROSAN_PROGRAM, "L1_ag_cu_20240101.wav", "out"}, options);
}

void CallDir::write_config(const std::string& groups) const {
    // The main file takes the diarization token through $key:hf, so keys.yaml must define hf for a
    // load to succeed.
    write("keys.yaml", "hf: secret-token\n");
    write("veltrosan.yaml", "DIARIZATION:\n  hp_token: $key:hf\n" + groups);
    // An empty tag.yaml is accepted, while a missing tag file fails the load.
    write("tag.yaml", "");
}

void set_tag_option(const std::string& tag) {
    cli::RunValues values = cli::run_values();
    // An empty tag stores a null Value rather than an empty text.
    values.args.as_map().set("tag", tag.empty() ? Value() : Value(tag));
    cli::set_run_values(values);
}

namespace {

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data points at the BIO's own buffer without copying it, so the string has to be
    // built before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PemKeyPair test_key_pair(const std::string& password) {
    // One key serves the whole test program: making an RSA key takes a noticeable moment.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    // A failed generation leaves the static null for good, so every later call throws here as
    // well.
    if (key == nullptr) throw std::runtime_error("cannot make an RSA key");
    // Each call writes fresh PEM text of the same key into memory BIOs. The unique_ptr owners free
    // them even when the throw below is taken.
    std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
    // The private key is written as encrypted PKCS#8 under AES-256-CBC. The password is passed
    // with its length, so no passphrase callback is needed.
    if (PEM_write_bio_PUBKEY(pub.get(), key) != 1 ||
        PEM_write_bio_PKCS8PrivateKey(priv.get(), key, EVP_aes_256_cbc(), password.data(),
                                      static_cast<int>(password.size()), nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write the RSA key");
    }
    return {bio_text(pub.get()), bio_text(priv.get())};
}

pipeline::DeviceQueries cpu_machine(std::int64_t cpus) {
    pipeline::DeviceQueries q;
    q.supported_compute_types = [](const std::string&) { return std::vector<std::string>{}; };
    q.cuda_device_count = [] { return 0; };
    // This throws if the device choice asks for free memory when no CUDA device is counted.
    q.free_vram_gib = []() -> std::int64_t { throw std::logic_error("free memory asked on a CPU machine"); };
    q.cpu_count = [cpus] { return cpus; };
    return q;
}

pipeline::DeviceQueries gpu_machine(std::int64_t vram_gib, std::int64_t cpus) {
    pipeline::DeviceQueries q;
    q.supported_compute_types = [](const std::string&) {
        return std::vector<std::string>{"float16", "int8"};
    };
    q.cuda_device_count = [] { return 1; };
    q.free_vram_gib = [vram_gib] { return vram_gib; };
    q.cpu_count = [cpus] { return cpus; };
    return q;
}

namespace {

class SilentModel final : public speech::SpeechModel {
public:
    speech::Transcription transcribe(std::span<const float>, const Value&) override {
        throw std::logic_error("the recording loader's model does not transcribe");
    }
};

}  // namespace

pipeline::ModelLoader recording_loader(std::vector<LoaderCall>& calls) {
    // calls is captured by reference, so the vector must outlive the returned loader.
    return [&calls](const std::string& size, const Value& options) {
        calls.push_back({size, options.repr()});
        return std::make_unique<SilentModel>();
    };
}

}  // namespace veltrosan::testing
