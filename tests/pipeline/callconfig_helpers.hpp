// Shared pieces of the per-call configuration tests: a temporary working directory holding the
// YAML files of one call, machine answers for the device choice, and a speech-model loader that
// only records what it is given.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "pipeline/device.hpp"
#include "speech/speech_model.hpp"
#include "support/process.hpp"

namespace veltrosan::testing {

// A temporary directory that is the working directory while the object lives; the run's tag
// option is cleared and the verbosity set to 2 for the lifetime too.
class CallDir {
public:
    CallDir();
    ~CallDir();
    CallDir(const CallDir&) = delete;
    CallDir& operator=(const CallDir&) = delete;

    // Writes a file readable by its owner only, unless `mode` says otherwise.
    void write(const std::string& name, const std::string& content, mode_t mode = 0600) const;
    // Writes keys.yaml holding the DIARIZATION token and veltrosan.yaml holding `groups` after a
    // DIARIZATION group that takes it through "$key:", and an empty tag.yaml.
    void write_config(const std::string& groups = "") const;
    std::string path(const std::string& name) const { return dir_.file(name); }
    // Runs the program, in this folder, on an empty call "L1_ag_cu_20240101.wav" with results to an
    // empty folder "out".
    ProcessResult run_program() const;

private:
    TempDir dir_;
    std::filesystem::path previous_;
};

// Sets the run's tag option (an empty text leaves it unset).
void set_tag_option(const std::string& tag);

// PEM texts of one RSA key pair made for the test program: the public key, and the private key
// encrypted with `password`.
struct PemKeyPair {
    std::string public_pem;
    std::string private_pem;
};
PemKeyPair test_key_pair(const std::string& password);

// A CPU-only machine with `cpus` logical processors.
pipeline::DeviceQueries cpu_machine(std::int64_t cpus = 8);
// A machine with one usable CUDA device and `vram_gib` GiB free, with `cpus` processors.
pipeline::DeviceQueries gpu_machine(std::int64_t vram_gib, std::int64_t cpus = 8);

// What a recording loader was handed.
struct LoaderCall {
    std::string size;
    std::string options;  // repr of the options map
};

// A loader that records its calls and hands back a model that cannot transcribe.
pipeline::ModelLoader recording_loader(std::vector<LoaderCall>& calls);

}  // namespace veltrosan::testing
