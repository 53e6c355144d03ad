/*
 * Builds the inputs and checks for end-to-end runs: model folders made once per test program by
 * Python scripts, synthetic two-channel calls of 440 Hz bursts at 16 kHz, a Workspace folder that
 * the program is launched in, and readers for its results. Results go through masked, which
 * deep-copies them and blanks fields that vary between runs. against_golden compares text with
 * files in the source tree. heard reads the result file, so the program must have run in that
 * Workspace first.
 */
#include "e2e/e2e_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "audio/wav_writer.hpp"
#include "console/printplus.hpp"
#include "core/json.hpp"
#include "crypto/key_fixtures.hpp"

namespace e2e {
namespace {

using veltrosan::testing::ProcessResult;
using veltrosan::testing::TempDir;

// Root for both the generator scripts and the golden files.
const std::string kSource = VELTROSAN_SOURCE_DIR;
// Used both to place bursts and to write the WAV files, so sample indices and seconds agree.
constexpr int kRate = 16000;

// args[0] must exist, since it names the failing script. A non-zero exit throws with the script's
// stderr, so a failed generation stops the test instead of leaving a half-made folder.
void python(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = veltrosan::testing::run_process(argv);
    if (r.status != 0) throw std::runtime_error(args[0] + " failed: " + r.err);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void add_burst(std::vector<float>& column, double from, double to, float level) {
    const auto first = static_cast<std::size_t>(from * kRate);
    const auto last = static_cast<std::size_t>(to * kRate);
    for (std::size_t i = first; i < last; ++i) {
        column[i] = level * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kRate));
    }
}

// Lists and maps are walked recursively. "uuid" is replaced only when it holds text, "processdate"
// whatever it holds, and every other item is descended into.
void mask(const Value& v) {
    if (v.is_list()) {
        for (const Value& item : v.as_list()) mask(item);
        return;
    }
    if (!v.is_map()) return;
    for (auto& [key, item] : v.as_map()) {
        if (key == "uuid" && item.is_text())
            item = "<uuid>";
        else if (key == "processdate")
            item = "<processdate>";
        else
            mask(item);
    }
}

}  // namespace

// Function-local statics run the script on the first call only, and the TempDir lives until the
// program exits. If the script throws, initialization is incomplete and the next call tries again.
const std::string& standin_models() {
    static const TempDir dir;
    static const std::string models = [] {
        python({kSource + "/scripts/make_standin_models.py", dir.path()});
        return dir.path();
    }();
    return models;
}

const UnseenModels& unseen_models() {
    static const TempDir dir;
    static const UnseenModels models = [] {
        python({kSource + "/tests/diarization/make_diarization_models.py", dir.file("diarization")});
        python({kSource + "/tests/speech/make_whisper_models.py", "models", dir.file("speech")});
        return UnseenModels{dir.file("diarization/random"), dir.file("speech")};
    }();
    return models;
}

// 8 s is 128000 samples per channel. The bursts never overlap, and channel 1 is quieter.
Columns two_speaker_call() {
    Columns call(2, std::vector<float>(8 * kRate, 0.0f));
    add_burst(call[0], 0.5, 2.5, 0.5f);
    add_burst(call[0], 5.0, 6.5, 0.5f);
    add_burst(call[1], 2.8, 4.6, 0.25f);
    add_burst(call[1], 6.8, 7.6, 0.25f);
    return call;
}

Columns turn_taking_call(int turns) {
    // For turns=3: length is 4.9 s, and burst lengths cycle 0.6, 0.7, 0.8, 0.9 s. The last burst
    // ends by 1.3*turns+0.1 s, which is within length. Even turns go to channel 0 at 0.5, odd
    // turns to channel 1 at 0.25.
    const double length = 1.0 + 1.3 * turns;
    Columns call(2, std::vector<float>(static_cast<std::size_t>(length * kRate), 0.0f));
    for (int t = 0; t < turns; ++t) {
        const double start = 0.5 + 1.3 * t;
        const double turn_length = 0.6 + 0.1 * (t % 4);
        add_burst(call[t % 2], start, start + turn_length, t % 2 ? 0.25f : 0.5f);
    }
    return call;
}

Columns with_quiet_noise(Columns call, std::uint64_t seed) {
    std::uint64_t state = seed;
    for (auto& column : call) {
        for (float& v : column) {
            // One generator state carries across both columns, so the channels get different
            // noise, and the same seed repeats it exactly.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 24 bits divided by 2^24 give a value in [0,1). The result is shifted to
            // [-0.5,0.5) and scaled to ±0.001.
            const float noise = 0.002f * (static_cast<float>(state >> 40) / 16777216.0f - 0.5f);
            v = std::round((v + noise) * 32768.0f) / 32768.0f;
        }
    }
    return call;
}

// Paths are single-quoted in the YAML. `extra` is appended verbatim after the last line.
std::string config_yaml(const std::string& models, const std::string& extra, const std::string& whisper_root,
                        const std::string& model_size) {
    return "DIARIZATION:\n"
           "  hp_token: $key:hp_token\n"
           "DIARIZATION_ONNX:\n"
           "  directory: '" +
           models +
           "'\n"
           "  providers: [CPUExecutionProvider]\n"
           "WHISPER_MODEL:\n"
           "  download_root: '" +
           (whisper_root.empty() ? models : whisper_root) +
           "'\n"
           "  cpu_threads: 1\n" +
           (model_size.empty() ? "" : "  model_size: " + model_size + "\n") + extra;
}

Workspace::Workspace(const std::string& veltrosan_yaml, const std::string& tag_yaml) {
    // The key names match the $key: references in config_yaml and kSigningConfig; "pw" also
    // encrypts priv.pem in add_signing_keys.
    dir.write("keys.yaml", "hp_token: not-used-anywhere\nprivatekey_password: pw\n");
    ::chmod(dir.file("keys.yaml").c_str(), 0600);
    dir.write("veltrosan.yaml", veltrosan_yaml);
    dir.write("tag.yaml", tag_yaml);
    std::filesystem::create_directory(dir.file("calls"));
    std::filesystem::create_directory(dir.file("out"));
}

std::string Workspace::add_call(const std::string& name, const Columns& columns) const {
    // A relative path suffices because run uses the folder as its working directory.
    const std::string relative = "calls/" + name;
    veltrosan::testing::write_wav(dir.file(relative), columns, kRate);
    return relative;
}

ProcessResult Workspace::run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::string& program) const {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return veltrosan::testing::run_process(argv, {.cwd = dir.path(), .env = env});
}

std::vector<std::string> Workspace::files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(folder))) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator order is unspecified; sorting makes comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
}

const char* const kSigningConfig =
    "SIGNATURE:\n"
    "  dosignature: true\n"
    "  publickey_file: pub.pem\n"
    "  privatekey_file: priv.pem\n"
    "  privatekey_password: $key:privatekey_password\n";

void add_signing_keys(const Workspace& ws) {
    const veltrosan::testing::PemKeys pems = veltrosan::testing::make_rsa_pems(2048, "pw");
    ws.dir.write("pub.pem", pems.spki);
    ws.dir.write("priv.pem", pems.pkcs8_encrypted);
    // Set after writing; a second call on the same workspace would then have to write over an
    // owner-read-only file.
    std::filesystem::permissions(ws.dir.file("priv.pem"), std::filesystem::perms::owner_read);
}

Value read_json(const std::string& path) { return veltrosan::json::parse(read_text(path)); }

Value masked(const Value& result) {
    // The deep copy leaves the caller's value unmasked.
    const Value copy = result.deepcopy();
    mask(copy);
    for (const Value& process : copy.at("process").as_list()) {
        std::string& command = process.at("command").as_text();
        // Everything from the first space is kept, so "/build/x -t UTC" keeps " -t UTC". A command
        // with no space makes find return npos, and substr throws.
        command = "brenvoll" + command.substr(command.find(' '));
    }
    return copy;
}

Value heard(const Workspace& ws) {
    const Value result = masked(read_json(ws.dir.file(kResult)));
    return Value::list({result.at("call"), result.at("dialog")});
}

std::string audio_warning(const std::string& call, const std::string& text) {
    // Wrapped at 80 columns with four-space indents and a trailing newline, to match console
    // output.
    return veltrosan::wraptext("Warning, audio file " + call + " " + text + "!", 80, "    ", "    ") + "\n";
}

std::string decodes_to(std::int64_t decoded, std::int64_t announced) {
    return "decodes to " + std::to_string(decoded) + " frames where its header announces " +
           std::to_string(announced);
}

std::string against_golden(const std::string& name, const std::string& text) {
    const std::string path = kSource + "/tests/e2e/golden/" + name;
    // Only the variable's presence is checked. In update mode the result is always empty, so the
    // check passes.
    if (std::getenv("VELTROSAN_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << text;
        return "";
    }
    const std::string golden = read_text(path);
    if (golden == text) return "";
    std::size_t at = 0;
    while (at < golden.size() && at < text.size() && golden[at] == text[at]) ++at;
    // Shows up to 160 bytes from each side, starting 80 before the first difference. If one text
    // is a prefix of the other, `at` is the shorter length.
    const std::size_t from = at > 80 ? at - 80 : 0;
    return name + " differs at byte " + std::to_string(at) + ":\n--- golden\n" + golden.substr(from, 160) +
           "\n--- this run\n" + text.substr(from, 160);
}

}  // namespace e2e
