// Helpers for running whole calls through the brenvoll program: generated models in the documented
// layouts, generated two-channel calls, a working folder with the three configuration files, and
// result files read back with their run-to-run differences masked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "support/process.hpp"

namespace e2e {

using veltrosan::Value;

// The stand-in models the setup script makes for a first run, made once per test program by the
// same script.
const std::string& standin_models();

// Models in the documented layouts that the stand-ins have nothing in common with, made by the
// generators of the diarization and speech tests: the folder of a random-weight diarization pair,
// and the root holding their Whisper models (whisper/base/ answers with known tokens).
struct UnseenModels {
    std::string diarization;
    std::string whisper_root;
};
const UnseenModels& unseen_models();

// The call file the tests process and the result it gives in out/ with "-t UTC".
inline const std::string kCall = "L01_A1234_C5678_2024-01-15.wav";
inline const std::string kResult = "out/L01_A1234_C5678_2024-01-15T00:00:00+00:00_0.bvx";

using Columns = std::vector<std::vector<float>>;

// Eight seconds at 16 kHz: tone bursts on channel 0 at 0.5-2.5 s and 5.0-6.5 s, on channel 1, at
// half the level, at 2.8-4.6 s and 6.8-7.6 s.
Columns two_speaker_call();

// `turns` tone bursts of 0.6 to 0.9 s taking turns between the channels, 1.3 s apart.
Columns turn_taking_call(int turns);

// `call` over quiet noise (`seed` picks it), on the 16-bit grid: every frame of a compressed file
// made of it holds sound.
Columns with_quiet_noise(Columns call, std::uint64_t seed);

// veltrosan.yaml for the models in `models` (also the Whisper root unless `whisper_root` is given,
// the model size the device's default unless `model_size` is), on the CPU with one thread, followed
// by `extra` (further groups).
std::string config_yaml(const std::string& models, const std::string& extra = "",
                        const std::string& whisper_root = "", const std::string& model_size = "");

// A working folder for runs: keys.yaml (hp_token and the private-key password "pw"), veltrosan.yaml,
// tag.yaml, and the folders calls/ and out/.
struct Workspace {
    veltrosan::testing::TempDir dir;

    explicit Workspace(const std::string& veltrosan_yaml, const std::string& tag_yaml = "");
    // Writes calls/<name> at 16 kHz and returns its path relative to the folder.
    std::string add_call(const std::string& name, const Columns& columns) const;
    // Runs `program` (the brenvoll program unless a driver path is given) in the folder.
    veltrosan::testing::ProcessResult run(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env = {},
                                          const std::string& program = VELTROSAN_PROGRAM) const;
    // The names of the files in a subfolder, sorted.
    std::vector<std::string> files(const std::string& folder) const;
};

// The SIGNATURE group of a configuration that signs with the keys add_signing_keys writes.
extern const char* const kSigningConfig;
// Writes a new RSA key pair into the folder: pub.pem, and priv.pem encrypted with the password of
// the keys file and readable by its owner only.
void add_signing_keys(const Workspace& ws);

Value read_json(const std::string& path);

// The result with what differs from run to run masked: every "uuid", the processing date, and the
// program's own path at the head of the command.
Value masked(const Value& result);

// The call record and the dialog of the result in `ws`, which depend on the audio alone.
Value heard(const Workspace& ws);

// A "Warning, " line on the audio file `call` as the console prints it, `text` after the file's name.
std::string audio_warning(const std::string& call, const std::string& text);

// The warning's text for a file that decodes to another frame count than its header announces.
std::string decodes_to(std::int64_t decoded, std::int64_t announced);

// Compares `text` with the golden file tests/e2e/golden/<name>; with VELTROSAN_UPDATE_GOLDEN set it
// writes the file instead. Returns an empty text when they agree, else a description.
std::string against_golden(const std::string& name, const std::string& text);

}  // namespace e2e
