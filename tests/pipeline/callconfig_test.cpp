/*
 * Tests loadcallconfig, which reads keys.yaml, veltrosan.yaml and a tag file from the working
 * directory and returns a CallConfig of validated groups. Each test makes a CallDir so its files
 * live in a fresh folder, writes the YAML it needs, and then either calls load with fixed machine
 * answers or runs the built program in that folder. Failing loads are caught through failure_of,
 * which hands back the exit code and detail, so error paths are checked without ending the test
 * process. The device tests pass the loaded model group to loadspeechmodel with a recording loader
 * to see what a model load would be given.
 */
#include "pipeline/callconfig.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "callconfig_helpers.hpp"
#include "console/printplus.hpp"
#include "crypto/key_fixtures.hpp"
#include "support/failexit.hpp"
#include "support/process.hpp"

namespace veltrosan::pipeline {
namespace {

using testing::CallDir;
using testing::CaptureStdout;
using testing::cpu_machine;
using testing::failure_of;
using testing::gpu_machine;
using testing::LoaderCall;
using testing::recording_loader;
using testing::set_tag_option;

// The default is an eight-processor CPU-only machine, on which the expected groups show 4.0 of 8
// CPU threads.
CallConfig load(const DeviceQueries& machine = cpu_machine()) { return loadcallconfig(machine); }

// Code points of a UTF-8 text.
std::vector<std::uint32_t> code_points(const std::string& text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the number of continuation bytes: none below 0x80, one below 0xE0,
        // two below 0xF0, otherwise three. For example, 0xC3 0xA9 gives extra 1, lead bits 0xC3 &
        // 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // 0x3F >> extra keeps the payload bits of the lead byte: five bits for a two-byte
        // sequence, four for three bytes, three for four bytes.
        std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        // Each continuation byte adds its low six bits below the bits gathered so far.
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

// ---- groups and defaults ----------------------------------------------------------------------

TEST(CallConfigGroups, OnlyTheTokenGivenFillsEveryGroupWithItsDefaults) {
    CallDir dir;
    dir.write_config();
    // Capture starts before load, so the device and thread lines printed while loading are
    // compared exactly.
    CaptureStdout out;
    const CallConfig call = load();
    // On eight processors the loader picks the CPU and reports 4.0 threads. The WHISPER_MODEL
    // group and its copy below hold the same 4.0.
    EXPECT_EQ(out.text(),
              "Loading Veltrosan.yaml Config File..\n    Device CPU\n    CPU Threads: 4.0 of 8\n..Done\n");

    // repr tells the kinds apart: 5.0 is a float, 100 an integer, True a boolean, 'x' a text.
    const struct {
        const char* group;
        Value value;
        const char* expected;
    } groups[] = {
        {"DIARIZATION", call.diarizationconfig,
         "{'model': 'pyannote/speaker-diarization-3.1', 'hp_token': 'secret-token', 'segmentation': {}, "
         "'clustering': {}, 'execution': {}}"},
        {"SIGNATURE", call.signatureconfig,
         "{'dosignature': False, 'publickey_file': '', 'privatekey_file': '', 'privatekey_password': ''}"},
        {"WHISPER_MODEL", call.whispermodelconfig,
         "{'device': 'cpu', 'model_size': 'small', 'compute_type': 'int8', 'cpu_threads': 4.0}"},
        {"MULTIPLE_CHANNEL", call.multiplechannelconfig,
         "{'docheck_correlation': True, 'pearsoncorrelation_limit': 0.65, 'correlation_window': 5.0, "
         "'silence_limit': 0.0001, 'crosstalk_limit': 0.15, 'crosstalk_window': 100, "
         "'pearsoncorrelation_mix': 0.65, 'docrosstalk_correction': True}"},
        {"LEVEL_NORMALIZE", call.levelnormalizeconfig,
         "{'dopre': True, 'pre_gain': 0.0, 'pre_quantile': 0.0, 'pre_peak': 0.7, "
         "'pre_points': [0.95, 0.97, 0.98, 0.99, 0.995, 0.999], 'pre_change': 1.4, 'dotranscription': True, "
         "'transcription_gain': 0.0, 'transcription_quantile': 0.99, 'transcription_peak': 0.9, "
         "'distortion_peak': 0.98, 'distortion_samples': 10}"},
        {"OVERLAP_CORRECTION", call.overlapconfig,
         "{'dooverlap': True, 'allowed': 0.2, 'apply': 0.1, 'segmentmin': 0.5, 'finalallowed': 0.2}"},
        {"WHISPER_PROMPT", call.whisperpromptconfig, "{'continue': 15, 'contexclude': True}"},
        {"WHISPER_REDO", call.whisperredoconfig, "{}"},
        {"whispermodelconfig2", call.whispermodelconfig2,
         "{'device': 'cpu', 'model_size': 'small', 'compute_type': 'int8', 'cpu_threads': 4.0}"},
    };
    // Only the token is written, so every expected text is the loader's defaults. The DIARIZATION
    // token arrives from keys.yaml through $key:hf. Streaming the group name labels any mismatch.
    for (const auto& g : groups) EXPECT_EQ(g.value.repr(), g.expected) << g.group;

    const Value& transcribe = call.whispertranscribeconfig;
    // WHISPER_TRANSCRIBE is checked key by key because its punctuation texts hold non-ASCII
    // characters. Its defaults come in this fixed order.
    EXPECT_EQ(transcribe.as_map().keys(), (std::vector<std::string>{"word_timestamps", "prepend_punctuations",
                                                                    "append_punctuations", "beam_size"}));
    EXPECT_EQ(transcribe.at("word_timestamps").repr(), "True");
    EXPECT_EQ(transcribe.at("beam_size").repr(), "5");
    // The texts are compared as decoded code points, so a difference in any character shows as a
    // differing number rather than as differing bytes.
    EXPECT_EQ(code_points(transcribe.at("prepend_punctuations").as_text()),
              (std::vector<std::uint32_t>{0x22, 0x27, 0xBF, 0x28, 0x5B, 0x7B, 0x2D}));
    EXPECT_EQ(code_points(transcribe.at("append_punctuations").as_text()),
              (std::vector<std::uint32_t>{0x22, 0x27, 0x2E, 0x3002, 0x2C, 0xFF0C, 0x21, 0xFF01, 0x3F, 0xFF1F,
                                          0x3A, 0xFF1A, 0x201D, 0x29, 0x5D, 0x7D, 0x2D}));
    // With no excludenotext in the group, the transcription copy matches the group exactly.
    EXPECT_EQ(call.whispertranscribeconfig2.repr(), transcribe.repr());
    EXPECT_FALSE(call.excludenotext);

    // The diarization module's own group, validated with its defaults.
    ASSERT_TRUE(call.diarization_onnxconfig.is_map());
    EXPECT_EQ(call.diarization_onnxconfig.at("directory").as_text(), "/var/opt/veltrosan/models");
    // The empty tag.yaml leaves the tag document null rather than an empty map.
    EXPECT_TRUE(call.tagconfig.is_null());
    // The copies are copies: the result keeps the groups whatever the later stages do to them.
    EXPECT_FALSE(call.whispermodelconfig2.same(call.whispermodelconfig));
    EXPECT_FALSE(call.whispertranscribeconfig2.same(call.whispertranscribeconfig));
}

TEST(CallConfigGroups, UnknownKeysLeaveStrictGroupsAndFollowTheSchemaInTotalGroups) {
    CallDir dir;
    // MULTIPLE_CHANNEL is strict, so its unknown key is dropped. WHISPER_TRANSCRIBE and
    // WHISPER_MODEL keep unknown keys after their defaults, and a given default such as beam_size
    // keeps its place.
    dir.write_config(
        "MULTIPLE_CHANNEL:\n  mystery: 1\n  correlation_window: 7\n"
        "WHISPER_TRANSCRIBE:\n  temperature: 0.2\n  beam_size: 2\n"
        "WHISPER_MODEL:\n  local_files_only: true\n");
    const CallConfig call = load();
    EXPECT_FALSE(call.multiplechannelconfig.contains("mystery"));
    // An integer given for a float setting is stored as a float, so 7 reads back as 7.0.
    EXPECT_EQ(call.multiplechannelconfig.at("correlation_window").repr(), "7.0");
    EXPECT_EQ(call.whispertranscribeconfig.as_map().keys(),
              (std::vector<std::string>{"word_timestamps", "prepend_punctuations", "append_punctuations",
                                        "beam_size", "temperature"}));
    // The transcription copy carries the extra option too, with its value as written.
    EXPECT_EQ(call.whispertranscribeconfig2.at("temperature").repr(), "0.2");
    EXPECT_EQ(call.whispermodelconfig.as_map().keys(),
              (std::vector<std::string>{"device", "model_size", "compute_type", "cpu_threads",
                                        "local_files_only"}));
}

TEST(CallConfigGroups, ResetIsOnlyAWarningInAStrictGroupAndTakesATotalGroupAsWritten) {
    CallDir dir;
    dir.write_config(
        "LEVEL_NORMALIZE:\n  RESET: true\n  dopre: false\n"
        "WHISPER_TRANSCRIBE:\n  RESET: true\n  language: pt\n  excludenotext: 1\n");
    CaptureStdout out;
    const CallConfig call = load();
    // In a strict group RESET only prints this warning, and the defaults still fill the group.
    EXPECT_NE(out.text().find("\n        Warning, RESET ignored, not allowed in LEVEL_NORMALIZE!\n"),
              std::string::npos);
    // 12 is the full default count of LEVEL_NORMALIZE, so RESET removed no default and was not
    // stored as a key.
    EXPECT_EQ(call.levelnormalizeconfig.size(), 12u);
    EXPECT_EQ(call.levelnormalizeconfig.at("dopre").repr(), "False");
    EXPECT_FALSE(call.levelnormalizeconfig.contains("RESET"));

    // No defaults: without the user's beam_size the transcriptions get none.
    EXPECT_EQ(call.whispertranscribeconfig.repr(), "{'language': 'pt', 'excludenotext': 1}");
    // The copy handed to transcriptions loses excludenotext, while the group keeps it; the integer
    // 1 turns the flag on below.
    EXPECT_EQ(call.whispertranscribeconfig2.repr(), "{'language': 'pt'}");
    EXPECT_TRUE(call.excludenotext);
}

TEST(CallConfigGroups, ExcludenotextLeavesTheTranscriptionOptionsButStaysInTheGroup) {
    const struct {
        const char* written;
        bool flag;
    } cases[] = {{"true", true}, {"false", false}};
    for (const auto& c : cases) {
        CallDir dir;
        dir.write_config(std::string("WHISPER_TRANSCRIBE:\n  excludenotext: ") + c.written + "\n");
        const CallConfig call = load();
        EXPECT_EQ(call.excludenotext, c.flag) << c.written;
        // The key stays in the group, placed after the defaults, and reads as a boolean.
        EXPECT_EQ(call.whispertranscribeconfig.as_map().keys().back(), "excludenotext") << c.written;
        EXPECT_EQ(call.whispertranscribeconfig.at("excludenotext").as_bool(), c.flag) << c.written;
        EXPECT_FALSE(call.whispertranscribeconfig2.contains("excludenotext")) << c.written;
        // 4 is the default option count, so the copy lost nothing but excludenotext.
        EXPECT_EQ(call.whispertranscribeconfig2.size(), 4u) << c.written;
    }
}

// The transcription options are read while the configuration is read, as a transcription reads
// them, but for initial_prompt: every piece replaces it with its own, so whatever the configuration
// holds there reaches no transcription and is not judged.
TEST(CallConfigGroups, TranscriptionOptionsAreJudgedWithoutTheConfiguredPrompt) {
    CallDir dir;
    dir.write_config("WHISPER_TRANSCRIBE:\n  initial_prompt: 5\n  suppress_tokens: [-1, 7]\n");
    const CallConfig call = load();
    // The integer prompt survives as an integer in the copy, and suppress_tokens of [-1, 7] passes
    // the check.
    EXPECT_EQ(call.whispertranscribeconfig2.at("initial_prompt").repr(), "5");

    // The same folder gets new files: a text prompt does not stop a non-integer token id from
    // being refused.
    dir.write_config("WHISPER_TRANSCRIBE:\n  initial_prompt: Hi\n  suppress_tokens: [-1, 7.5]\n");
    try {
        load();
        // This is reached only if load returned. This check fails with std::invalid_argument
        // rather than through the program's failing exit.
        ADD_FAILURE() << "a suppress token of 7.5 was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "the transcription option 'suppress_tokens' must be a list of token ids");
    }
}

TEST(CallConfigGroups, OptionalKeysAppearWhenGiven) {
    CallDir dir;
    dir.write_config(
        "DIARIZATION:\n  hp_token: x\n  clustering:\n    threshold: 1\n  execution:\n    max_speakers: 3\n"
        "WHISPER_PROMPT:\n  style: formal\n  glossary: 7\n");
    const CallConfig call = load();
    // Nested DIARIZATION maps keep the given keys, with threshold turned into a float, while the
    // absent segmentation stays an empty map.
    EXPECT_EQ(call.diarizationconfig.repr(),
              "{'model': 'pyannote/speaker-diarization-3.1', 'hp_token': 'x', 'segmentation': {}, "
              "'clustering': {'threshold': 1.0}, 'execution': {'max_speakers': 3}}");
    // Given keys come before the defaults, with glossary ahead of style even though it was written
    // after it, and the 7 becomes the text '7'.
    EXPECT_EQ(call.whisperpromptconfig.repr(),
              "{'glossary': '7', 'style': 'formal', 'continue': 15, 'contexclude': True}");
}

TEST(CallConfigGroups, TheRedoGroupPassesAsWritten) {
    CallDir dir;
    dir.write_config(
        "WHISPER_REDO:\n  RESET: false\n  redo: true\n  condition: '$call.turns 0 >'\n  $pt: x\n");
    // RESET: false is dropped, and the other keys pass unchecked, including one starting with $
    // and the condition text.
    EXPECT_EQ(load().whisperredoconfig.repr(), "{'redo': True, 'condition': '$call.turns 0 >', '$pt': 'x'}");
}

// ---- the device choice inside the configuration stage ------------------------------------------------

TEST(CallConfigDevice, TheModelLoaderGetsTheSizeAndTheRemainingEntriesInOrder) {
    const struct {
        const char* name;
        DeviceQueries machine;
        const char* group;  // WHISPER_MODEL as written
        const char* size;
        const char* options;
        const char* recorded;  // the validated group the result keeps
    } cases[] = {
        {"cpu defaults", cpu_machine(), "", "small",
         "{'device': 'cpu', 'compute_type': 'int8', 'cpu_threads': 4.0}",
         "{'device': 'cpu', 'model_size': 'small', 'compute_type': 'int8', 'cpu_threads': 4.0}"},
        {"user size and key", cpu_machine(), "  model_size: medium\n  local_files_only: true\n", "medium",
         "{'device': 'cpu', 'compute_type': 'int8', 'cpu_threads': 4.0, 'local_files_only': True}",
         "{'device': 'cpu', 'model_size': 'medium', 'compute_type': 'int8', 'cpu_threads': 4.0, "
         "'local_files_only': True}"},
        {"reset", cpu_machine(), "  RESET: true\n  device: cpu\n", "small", "{'device': 'cpu'}",
         "{'device': 'cpu'}"},
        {"gpu 8 GiB", gpu_machine(8), "", "large-v3-turbo", "{'device': 'cuda', 'compute_type': 'float16'}",
         "{'device': 'cuda', 'model_size': 'large-v3-turbo', 'compute_type': 'float16'}"},
        {"gpu with threads", gpu_machine(8), "  cpu_threads: 0.25\n", "large-v3-turbo",
         "{'device': 'cuda', 'compute_type': 'float16', 'cpu_threads': 2}",
         "{'device': 'cuda', 'model_size': 'large-v3-turbo', 'compute_type': 'float16', 'cpu_threads': 2}"},
    };
    for (const auto& c : cases) {
        CallDir dir;
        // An empty case writes an empty flow map, so every case has a WHISPER_MODEL group in the
        // file.
        dir.write_config(std::string("WHISPER_MODEL:\n") + (*c.group ? c.group : "  {}\n"));
        CaptureStdout quiet;
        // This uses the case's machine directly instead of load's default CPU machine.
        const CallConfig call = loadcallconfig(c.machine);
        std::vector<LoaderCall> calls;
        // model_size goes out as the size argument and the remaining entries go out as options, in
        // group order. On the GPU machine, a cpu_threads of 0.25 with 8 processors arrives as the
        // integer 2.
        loadspeechmodel(call.whispermodelconfig2, recording_loader(calls));
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].size, c.size) << c.name;
        EXPECT_EQ(calls[0].options, c.options) << c.name;
        // In the reset case the kept group has only device, yet the loader still receives the size
        // small. In every case the kept group still holds model_size when it was present, even
        // after the load.
        EXPECT_EQ(call.whispermodelconfig.repr(), c.recorded) << c.name;
    }
}

// ---- files --------------------------------------------------------------------------------------

TEST(CallConfigFiles, FailuresEndTheRunWithTheirCodeAndDetail) {
    const struct {
        const char* name;
        const char* keys;  // null: no file
        const char* main;
        int code;
        const char* detail;
    } cases[] = {
        {"keys missing", nullptr, "DIARIZATION: {hp_token: x}\n", 2, "Error, Reading YAML File keys.yaml!"},
        {"keys not yaml", "a: [\n", "DIARIZATION: {hp_token: x}\n", 2, "Error, Reading YAML File keys.yaml!"},
        {"main missing", "a: 1\n", nullptr, 2, "Error, No Config File veltrosan.yaml Found!"},
        {"main not yaml", "a: 1\n", "DIARIZATION: {\n", 2, "Error, No Config File veltrosan.yaml Found!"},
        {"unknown key name", "a: 1\n", "DIARIZATION: {hp_token: $key:b}\n", 2,
         "Error, Config hp_token with unknown  $key:b"},
        {"no token", "a: 1\n", "DIARIZATION: {model: m}\n", 7,
         "Error, value DIARIZATION.hp_token must be a String"},
        {"empty main file", "a: 1\n", "", 7, "Error, value DIARIZATION.hp_token must be a String"},
        {"DIARIZATION", "a: 1\n", "DIARIZATION: {hp_token: x, clustering: {threshold: high}}\n", 7,
         "Error, value DIARIZATION.clustering.threshold must be a Float"},
        {"DIARIZATION_ONNX", "a: 1\n", "DIARIZATION: {hp_token: x}\nDIARIZATION_ONNX: {window_step: wide}\n",
         7, "Error, value DIARIZATION_ONNX.window_step must be a Float"},
        {"SIGNATURE", "a: 1\n", "DIARIZATION: {hp_token: x}\nSIGNATURE: {dosignature: please}\n", 7,
         "Error, value SIGNATURE.dosignature must be a Boolean"},
        {"WHISPER_MODEL", "a: 1\n", "DIARIZATION: {hp_token: x}\nWHISPER_MODEL: {cpu_threads: -1}\n", 7,
         "Error, value WHISPER_MODEL.cpu_threads must be a Positive Float"},
        {"MULTIPLE_CHANNEL", "a: 1\n", "DIARIZATION: {hp_token: x}\nMULTIPLE_CHANNEL: {crosstalk_limit: 2}\n",
         7, "Error, value MULTIPLE_CHANNEL.crosstalk_limit must be a Positive Float between [0,1]"},
        {"LEVEL_NORMALIZE", "a: 1\n", "DIARIZATION: {hp_token: x}\nLEVEL_NORMALIZE: {pre_points: [0.5, 2]}\n",
         7, "Error, value LEVEL_NORMALIZE.pre_points must be a Array of Positive Floats between [0,1]"},
        {"OVERLAP_CORRECTION", "a: 1\n", "DIARIZATION: {hp_token: x}\nOVERLAP_CORRECTION: {allowed: -0.1}\n",
         7, "Error, value OVERLAP_CORRECTION.allowed must be a Positive Float"},
        {"infinite gain", "a: 1\n", "DIARIZATION: {hp_token: x}\nLEVEL_NORMALIZE: {pre_gain: .inf}\n", 7,
         "Error, value LEVEL_NORMALIZE.pre_gain must be a Positive Float"},
        {"NaN time", "a: 1\n", "DIARIZATION: {hp_token: x}\nDIARIZATION_ONNX: {min_duration: .nan}\n", 7,
         "Error, value DIARIZATION_ONNX.min_duration must be a Float"},
        {"WHISPER_TRANSCRIBE", "a: 1\n", "DIARIZATION: {hp_token: x}\nWHISPER_TRANSCRIBE: {beam_size: -1}\n",
         7, "Error, value WHISPER_TRANSCRIBE.beam_size must be a Positive Integer"},
        {"WHISPER_PROMPT", "a: 1\n", "DIARIZATION: {hp_token: x}\nWHISPER_PROMPT: {continue: many}\n", 7,
         "Error, value WHISPER_PROMPT.continue must be a Positive Integer"},
    };
    for (const auto& c : cases) {
        CallDir dir;
        // A null text skips the file, to test a missing one.
        if (c.keys) dir.write("keys.yaml", c.keys);
        // A main file that cannot be parsed is reported with the same detail as a missing one.
        if (c.main) dir.write("veltrosan.yaml", c.main);
        dir.write("tag.yaml", "");
        // failure_of runs load and reports the failing exit that load asked for, if any.
        const auto failure = failure_of([] { load(); });
        ASSERT_TRUE(failure.has_value()) << c.name;
        // Code 2 covers files that cannot be read and key names that are not defined. Code 7
        // covers values that break a group's rules, including an empty main file, which fails on
        // the absent token.
        EXPECT_EQ(failure->code, c.code) << c.name;
        EXPECT_EQ(failure->detail, c.detail) << c.name;
    }
}

// A number setting given as an infinity or NaN stops the program while it reads the configuration,
// before any model or audio is touched, and leaves no result.
TEST(CallConfigFiles, TheProgramRefusesNonFiniteNumberSettings) {
    const struct {
        const char* groups;
        const char* detail;
    } cases[] = {
        {"LEVEL_NORMALIZE:\n  pre_gain: .inf\n",
         "Error, value LEVEL_NORMALIZE.pre_gain must be a Positive Float"},
        {"LEVEL_NORMALIZE:\n  pre_points: [0.9, .nan]\n",
         "Error, value LEVEL_NORMALIZE.pre_points must be a Array of Positive Floats between [0,1]"},
        {"WHISPER_MODEL:\n  cpu_threads: .inf\n",
         "Error, value WHISPER_MODEL.cpu_threads must be a Positive Float"},
        {"DIARIZATION_ONNX:\n  clustering:\n    distance_threshold: -.inf\n",
         "Error, value DIARIZATION_ONNX.clustering.distance_threshold must be a Float"},
    };
    for (const auto& c : cases) {
        CallDir dir;
        dir.write_config(c.groups);
        // This runs the built program, so the status and printed lines are those a user would see.
        const auto r = dir.run_program();
        EXPECT_EQ(r.status, 7) << c.groups << r.out << r.err;
        // The printed block has the code and title on one line, then Details: followed by the same
        // detail text that failure_of reports.
        EXPECT_NE(r.out.find(std::string("Error 7: Config Wrong Parameter\nDetails:  ") + c.detail + "\n"),
                  std::string::npos)
            << r.out;
        // The out folder stays empty, showing that the run stopped before writing any result.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path("out"))) << c.groups;
    }
}

// A valid YAML file holding an integer no setting can hold ends the run with the code of a file that
// cannot be read, naming the file, where the integer stands and the integer itself; keys.yaml holds
// secrets, so its integer is not shown.
TEST(CallConfigFiles, TheProgramNamesAnIntegerBeyondSixtyFourBits) {
    // The range is the signed 64-bit one, so unsigned values above it, such as
    // 18446744073709551616 in tag.yaml, are refused too.
    const std::string range = " does not fit in 64 bits (-9223372036854775808 to 9223372036854775807)!";
    const struct {
        const char* file;
        const char* content;
        std::string detail;
    } cases[] = {
        {"veltrosan.yaml",
         "DIARIZATION:\n  hp_token: $key:hf\nWHISPER_MODEL:\n  cpu_threads: 99999999999999999999\n",
         "Error, YAML file veltrosan.yaml line 4, column 16: the integer 99999999999999999999" + range},
        {"veltrosan.yaml",
         "DIARIZATION: {hp_token: $key:hf}\nLEVEL_NORMALIZE: {pre_points: [0.9, -0x8000_0000_0000_0001]}\n",
         "Error, YAML file veltrosan.yaml line 2, column 37: the integer -0x8000_0000_0000_0001" + range},
        {"tag.yaml", "TAG_CALL:\n  dotag: true\n  limit: 18446744073709551616\n",
         "Error, YAML file tag.yaml line 3, column 10: the integer 18446744073709551616" + range},
        {"keys.yaml", "hf: t\npin: 123456789012345678901234\n",
         "Error, YAML file keys.yaml line 2, column 6: an integer (not shown: the file holds secrets)" +
             range},
    };
    for (const auto& c : cases) {
        CallDir dir;
        // write_config makes all three files valid first, and each case then overwrites one of
        // them.
        dir.write_config();
        dir.write(c.file, c.content);
        const auto r = dir.run_program();
        // Status 2 is the read-error code, not 7: the integer fails while the YAML is read, before
        // any group is checked.
        EXPECT_EQ(r.status, 2) << c.content << r.out << r.err;
        EXPECT_NE(r.out.find("Error 2: Config File Read Error\nDetails:  " + c.detail + "\n"),
                  std::string::npos)
            << r.out;
        // This runs in every case, but only the keys.yaml case holds this integer, whose digits
        // must never be printed.
        EXPECT_EQ(r.out.find("123456789012345678901234"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Loading Audio File"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path("out"))) << c.content;
    }
}

TEST(CallConfigFiles, TheTagFileIsCheckedBeforeAnyAudioIsRead) {
    const struct {
        const char* name;
        const char* option;
        const char* file;  // name of the file written, null for none
        const char* content;
        const char* detail;  // null: accepted
    } cases[] = {
        {"missing", "", nullptr, "", "Error, YAML file tag.yaml not found!"},
        {"option names a missing file", "rules", "tag.yaml", "", "Error, YAML file rules.yaml not found!"},
        {"option ending in .yaml", "rules.yaml", "rules.yaml", "",
         "Error, YAML file rules.yaml.yaml not found!"},
        {"a list", "", "tag.yaml", "- a\n", "Error, Tag file tag.yaml must be a map!"},
        {"a text", "rules", "rules.yaml", "hello\n", "Error, Tag file rules.yaml must be a map!"},
        {"call block a text", "", "tag.yaml", "TAG_CALL: x\n",
         "Error, Tag file tag.yaml block TAG_CALL must be a map!"},
        {"speaker block a list", "", "tag.yaml", "TAG_SPEAKER: [1]\n",
         "Error, Tag file tag.yaml block TAG_SPEAKER must be a map!"},
        {"dialog block empty", "", "tag.yaml", "TAG_DIALOG:\n",
         "Error, Tag file tag.yaml block TAG_DIALOG must be a map!"},
        {"block of a named file", "rules", "rules.yaml", "TAG_DIALOG: [1]\n",
         "Error, Tag file rules.yaml block TAG_DIALOG must be a map!"},
        {"empty file", "", "tag.yaml", "", nullptr},
        {"only reset", "", "tag.yaml", "reset: true\n", nullptr},
        {"blocks and other keys", "rules", "rules.yaml", "TAG_CALL: {dotag: 0}\nnotes: [1]\n", nullptr},
    };
    for (const auto& c : cases) {
        CallDir dir;
        dir.write_config();
        // write_config writes tag.yaml, and removing it lets each case decide which tag file
        // exists.
        std::filesystem::remove(dir.path("tag.yaml"));
        if (c.file) dir.write(c.file, c.content);
        // The option names the tag file without its extension: rules reads rules.yaml, rules.yaml
        // reads rules.yaml.yaml, and an empty option reads tag.yaml.
        set_tag_option(c.option);
        std::optional<CallConfig> call;
        const auto failure = failure_of([&] { call = load(); });
        // The accepted cases are an empty file, a map holding only reset, and TAG_ blocks beside
        // other keys, where notes: [1] is allowed. An empty TAG_DIALOG block, by contrast, is
        // refused.
        if (c.detail == nullptr) {
            EXPECT_FALSE(failure.has_value()) << c.name << ": " << failure->detail;
            continue;
        }
        ASSERT_TRUE(failure.has_value()) << c.name;
        // Every tag file fault here ends with code 2, the read-error code.
        EXPECT_EQ(failure->code, 2) << c.name;
        EXPECT_EQ(failure->detail, c.detail) << c.name;
    }
}

TEST(CallConfigFiles, ABrokenTagFileReportsTheReadersMessage) {
    CallDir dir;
    dir.write_config();
    dir.write("tag.yaml", "TAG_CALL: {\n");
    const auto failure = failure_of([] { load(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, 2);
    // rfind from position 0 checks that the detail starts with the prefix. The rest is the YAML
    // reader's own message, which the test does not pin down.
    EXPECT_EQ(failure->detail.rfind("Error, YAML file syntax: ", 0), 0u) << failure->detail;
}

TEST(CallConfigFiles, TheTagDocumentIsKept) {
    CallDir dir;
    dir.write_config();
    dir.write("tag.yaml", "reset: true\nTAG_CALL:\n  dotag: true\n  $long: '$call.turns 3 >'\n");
    const CallConfig call = load();
    // The tag document is kept as written, with keys in order and the $-prefixed key and its
    // condition text untouched.
    EXPECT_EQ(call.tagconfig.repr(),
              "{'reset': True, 'TAG_CALL': {'dotag': True, '$long': '$call.turns 3 >'}}");
}

TEST(CallConfigFiles, AKeysFileOthersCanReadIsWarnedAbout) {
    const struct {
        mode_t mode;
        bool warned;
    } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
    for (const auto& c : cases) {
        CallDir dir;
        dir.write_config();
        dir.write("keys.yaml", "hf: t\n", c.mode);
        // Set for each case because CallDir sets 2: the warning must still show at verbosity 1.
        printplus(1);
        CaptureStdout out;
        load();
        // The owner-only modes 0600 and 0400 pass quietly. A group read bit (0640) or an others
        // read bit (0604, 0644) brings the warning.
        const bool warned =
            out.text().find("    Warning, keys.yaml can be read by group or others!\n") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << std::oct << c.mode;
    }
}

TEST(CallConfigFiles, EveryCallReadsTheFilesAgain) {
    CallDir dir;
    // The unknown key shows that the strict mode still holds at the second call: a schema kept from
    // the first call would have lost its mode and let the key through.
    dir.write_config("MULTIPLE_CHANNEL:\n  correlation_window: 3\n  mystery: 1\n");
    const CallConfig first = load();
    dir.write_config("MULTIPLE_CHANNEL:\n  correlation_window: 9\n  mystery: 1\n");
    dir.write("keys.yaml", "hf: second-token\n");
    // All three files change between the loads, and the second result shows each change.
    dir.write("tag.yaml", "reset: false\n");
    const CallConfig second = load();
    EXPECT_EQ(first.multiplechannelconfig.at("correlation_window").repr(), "3.0");
    EXPECT_EQ(second.multiplechannelconfig.at("correlation_window").repr(), "9.0");
    // 8 is the default count of MULTIPLE_CHANNEL, so the unknown key did not get in.
    EXPECT_EQ(second.multiplechannelconfig.size(), 8u);
    EXPECT_FALSE(second.multiplechannelconfig.contains("mystery"));
    EXPECT_EQ(second.diarizationconfig.at("hp_token").as_text(), "second-token");
    EXPECT_EQ(second.tagconfig.repr(), "{'reset': False}");
}

// ---- signing keys -------------------------------------------------------------------------------

// Signing on, with the password taken from keys.yaml like the sample files do.
void write_signing(const CallDir& dir, const std::string& public_file, const std::string& private_file,
                   const std::string& password) {
    // Single quotes keep a password with a space as one YAML text, and an empty password as an
    // empty text.
    dir.write("keys.yaml", "hf: t\npkpass: '" + password + "'\n");
    dir.write("veltrosan.yaml",
              "DIARIZATION: {hp_token: $key:hf}\n"
              "SIGNATURE:\n  dosignature: true\n  publickey_file: '" +
                  public_file + "'\n  privatekey_file: '" + private_file +
                  "'\n  privatekey_password: $key:pkpass\n");
    dir.write("tag.yaml", "");
}

TEST(CallConfigKeys, SigningLoadsBothKeysAndFailsEarlyOnAMissingFileOrAWrongPassword) {
    // One password-protected pair is reused by every case. The wrong-password cases differ from it
    // by one letter or give no password at all.
    const testing::PemKeyPair pair = testing::test_key_pair("s3cret pass");
    const struct {
        const char* name;
        const char* public_file;
        const char* private_file;
        const char* password;
        const char* detail;  // null: both keys load
    } cases[] = {
        {"both keys", "pub.pem", "priv.pem", "s3cret pass", nullptr},
        {"public key path empty", "", "priv.pem", "s3cret pass", "Error, Public Key File  not found!"},
        {"public key missing", "nope.pem", "priv.pem", "s3cret pass",
         "Error, Public Key File nope.pem not found!"},
        {"private key missing", "pub.pem", "gone.pem", "s3cret pass",
         "Error, Private Key File gone.pem not found!"},
        {"wrong password", "pub.pem", "priv.pem", "secret pass",
         "Error, Incorrect Password for Private Key!"},
        {"no password", "pub.pem", "priv.pem", "", "Error, Incorrect Password for Private Key!"},
    };
    for (const auto& c : cases) {
        CallDir dir;
        dir.write("pub.pem", pair.public_pem);
        dir.write("priv.pem", pair.private_pem);
        write_signing(dir, c.public_file, c.private_file, c.password);
        std::optional<CallConfig> call;
        std::optional<testing::Failure> failure;
        std::string printed;
        {
            // The hook turns the failing exit into a thrown Failure for this scope, and out
            // captures printing until the block ends.
            testing::ThrowOnFailexit hook;
            CaptureStdout out;
            try {
                call = load();
            } catch (const testing::Failure& f) {
                failure = f;
            }
            // Read inside the block, while the capture still holds the printed text.
            printed = out.text();
        }
        // The password never shows, not even in the lines of a failure.
        if (*c.password) {
            // Checked only for a non-empty password, because finding an empty text would always
            // match.
            EXPECT_EQ(printed.find(c.password), std::string::npos) << c.name;
        }
        if (c.detail == nullptr) {
            ASSERT_FALSE(failure.has_value()) << c.name << ": " << failure->detail;
            EXPECT_TRUE(call->publickey) << c.name;
            EXPECT_TRUE(call->privatekey) << c.name;
            // The password resolved from keys.yaml stays in the signature group.
            EXPECT_EQ(call->signatureconfig.at("privatekey_password").as_text(), c.password);
            EXPECT_NE(printed.find("    Device CPU\n"), std::string::npos) << c.name;
            continue;
        }
        ASSERT_TRUE(failure.has_value()) << c.name;
        // Missing key files and a wrong or empty password end with code 2.
        EXPECT_EQ(failure->code, 2) << c.name;
        EXPECT_EQ(failure->detail, c.detail) << c.name;
        // Nothing after the keys ran: the device line never came.
        EXPECT_EQ(printed.find("Device"), std::string::npos) << c.name;
    }
}

// A folder of calls loads the configuration once per call: the key files are read and the password
// is checked every time, while the pair check of a key that passed it runs once per run.
TEST(CallConfigKeys, ThePairCheckRunsOncePerRunForTheSameKey) {
    // The crypto fixtures give a 1024-bit key whose private PEM is encrypted PKCS#8 under pw.
    const testing::PemKeys pems = testing::make_rsa_pems(1024, "pw");
    CallDir dir;
    dir.write("pub.pem", pems.spki);
    dir.write("priv.pem", pems.pkcs8_encrypted);
    write_signing(dir, "pub.pem", "priv.pem", "pw");
    // The counter is compared as a difference, since earlier tests in the same process may already
    // have run pair checks.
    const std::size_t before = crypto::paircheckcount();
    for (int call = 0; call < 3; ++call) {
        std::optional<CallConfig> loaded;
        const auto failure = failure_of([&] { loaded = load(); });
        ASSERT_FALSE(failure.has_value()) << failure->detail;
        EXPECT_TRUE(loaded->privatekey) << call;
    }
    // Three loads of the same key ran the pair check once.
    EXPECT_EQ(crypto::paircheckcount() - before, 1u);

    // Next, a wrong password and then a missing private file each fail the load, and neither adds
    // a pair check.
    write_signing(dir, "pub.pem", "priv.pem", "wrong");
    auto failure = failure_of([] { load(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->detail, "Error, Incorrect Password for Private Key!");
    std::filesystem::remove(dir.path("priv.pem"));
    write_signing(dir, "pub.pem", "priv.pem", "pw");
    failure = failure_of([] { load(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->detail, "Error, Private Key File priv.pem not found!");
    EXPECT_EQ(crypto::paircheckcount() - before, 1u);
}

TEST(CallConfigKeys, WithSigningOffNoKeyFileIsOpened) {
    CallDir dir;
    // Paths to absent files pass because signing is off by default, so both keys stay unset.
    dir.write_config("SIGNATURE:\n  publickey_file: nope.pem\n  privatekey_file: gone.pem\n");
    const CallConfig call = load();
    EXPECT_FALSE(call.publickey);
    EXPECT_FALSE(call.privatekey);
}

TEST(CallConfigKeys, APrivateKeyFileOthersCanReadIsWarnedAbout) {
    const testing::PemKeyPair pair = testing::test_key_pair("pw");
    const struct {
        mode_t mode;
        bool warned;
    } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}};
    for (const auto& c : cases) {
        CallDir dir;
        // The public key is readable by all here; only the private file's mode decides the
        // warning.
        dir.write("pub.pem", pair.public_pem, 0644);
        dir.write("priv.pem", pair.private_pem, c.mode);
        write_signing(dir, "pub.pem", "priv.pem", "pw");
        printplus(1);
        CaptureStdout out;
        load();
        const std::string printed = out.text();
        const bool warned =
            printed.find("    Warning, Private Key File priv.pem can be read by group or others!\n") !=
            std::string::npos;
        EXPECT_EQ(warned, c.warned) << std::oct << c.mode;
        // The warning names the key file only, and keys.yaml, written with the default 0600, is
        // never mentioned.
        EXPECT_EQ(printed.find("keys.yaml"), std::string::npos) << std::oct << c.mode;
    }
}

// ---- the sample files ---------------------------------------------------------------------------

std::string sample(const std::string& name) {
    // VELTROSAN_SOURCE_DIR locates the config folder of the source tree, where the sample files
    // live.
    std::ifstream in(std::string(VELTROSAN_SOURCE_DIR) + "/config/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CallConfigSamples, TheSampleFilesHoldTheDefaults) {
    CallDir dir;
    dir.write("keys.yaml", sample("keys.yaml"));
    dir.write("veltrosan.yaml", sample("veltrosan.yaml"));
    dir.write("tag.yaml", sample("tag.yaml"));
    const CallConfig given = load();
    // The second load has only the token, taken through the key name the sample keys.yaml defines,
    // so its groups are pure defaults.
    dir.write("veltrosan.yaml", "DIARIZATION:\n  hp_token: $key:hp_token\n");
    const CallConfig defaults = load();

    const struct {
        const char* group;
        const Value& given;
        const Value& defaults;
    } groups[] = {
        {"DIARIZATION", given.diarizationconfig, defaults.diarizationconfig},
        {"DIARIZATION_ONNX", given.diarization_onnxconfig, defaults.diarization_onnxconfig},
        {"SIGNATURE", given.signatureconfig, defaults.signatureconfig},
        {"MULTIPLE_CHANNEL", given.multiplechannelconfig, defaults.multiplechannelconfig},
        {"LEVEL_NORMALIZE", given.levelnormalizeconfig, defaults.levelnormalizeconfig},
        {"OVERLAP_CORRECTION", given.overlapconfig, defaults.overlapconfig},
        {"WHISPER_TRANSCRIBE", given.whispertranscribeconfig, defaults.whispertranscribeconfig},
        {"WHISPER_PROMPT", given.whisperpromptconfig, defaults.whisperpromptconfig},
        {"WHISPER_REDO", given.whisperredoconfig, defaults.whisperredoconfig},
    };
    // Each listed group of the sample main file must equal its default. WHISPER_MODEL is not
    // listed because its sample adds download_root.
    for (const auto& g : groups) EXPECT_EQ(g.given.repr(), g.defaults.repr()) << g.group;

    // The models folder is written out so that it is easy to change; it reaches the model loader.
    std::vector<LoaderCall> calls;
    CaptureStdout quiet;
    // download_root from the sample reaches the loader's options after the defaults, while
    // model_size leaves as the size.
    loadspeechmodel(given.whispermodelconfig2, recording_loader(calls));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].options,
              "{'device': 'cpu', 'compute_type': 'int8', 'cpu_threads': 4.0, "
              "'download_root': '/var/opt/veltrosan/models'}");
    // The sample tag file holds reset and all three TAG_ blocks, in this order.
    EXPECT_EQ(given.tagconfig.as_map().keys(),
              (std::vector<std::string>{"reset", "TAG_CALL", "TAG_SPEAKER", "TAG_DIALOG"}));
}

}  // namespace
}  // namespace veltrosan::pipeline
