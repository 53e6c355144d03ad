/*
 * Tests the pipeline's audio stages: loading and resampling a file, grouping correlated channels,
 * crosstalk correction, and level pre-normalisation. Each test builds deterministic signals with
 * the helpers below and compares three things: the buffers a stage leaves, the fields it writes
 * into the data record, and the console lines it prints at each verbosity. Expected buffers and
 * records come from the lower-level audio functions (resample, dochannelcorrelation,
 * crosstalkremover) called with the same parameters, or from a full sort of the magnitudes. The
 * tests on memory limits and broken files run audio_driver as a child process, so a failure there
 * ends a process and not the test binary.
 */
#include "pipeline/audio_stages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/channels.hpp"
#include "audio/damaged_audio.hpp"
#include "audio/resample.hpp"
#include "audio/wav_writer.hpp"
#include "console/printplus.hpp"
#include "core/numtext.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using namespace veltrosan::pipeline;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::driver_path;
using veltrosan::testing::make_damaged_audio;
using veltrosan::testing::ProcessResult;
using veltrosan::testing::run_process;
using veltrosan::testing::TempDir;
using veltrosan::testing::write_wav;

namespace {

// Deterministic noise: the same seed always gives the same column, so noise(8000, 1) twice gives
// two identical channels. Samples lie in [-amp, amp).
std::vector<float> noise(std::size_t n, std::uint64_t seed, float amp = 0.3f) {
    // The multiply spreads neighbouring seeds far apart before the first step; seed 0 starts from
    // state 1.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    std::vector<float> out(n);
    for (auto& v : out) {
        // One 64-bit linear congruential step per sample; unsigned overflow wraps, which is the
        // intended modulo 2^64.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 24 bits (state >> 40) divided by 2^24 give [0, 1). The top value, 2^24 - 1, maps
        // to just under 1 after * 2 - 1, and 0 maps to -1.
        v = amp * (static_cast<float>(state >> 40) / 16777216.0f * 2.0f - 1.0f);
    }
    return out;
}

// A tone with a whole number of cycles over the column, so that resampling keeps it, on the 16-bit
// grid so that every file format holds it exactly.
std::vector<float> tone(std::size_t n, double cycles, double amp) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing i by n makes the phase run over `cycles` whole periods across the column. For
        // example, 300 cycles over 48000 samples at 16000 Hz is a 100 Hz tone.
        const double v = amp * std::sin(2.0 * std::numbers::pi * cycles * static_cast<double>(i) / n);
        // Rounding to multiples of 1/32768 keeps an amplitude of 0.5 exact (16384/32768). The RMS
        // of such a tone is 0.5/sqrt(2), recorded as 0.354.
        out[i] = static_cast<float>(std::round(v * 32768.0) / 32768.0);
    }
    return out;
}

// Little-endian 32-bit field as WAV headers store it; for example, 16 becomes the bytes 10 00 00
// 00.
std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// Element-wise sum; b must hold at least a.size() samples.
std::vector<float> add(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

// Runs a stage at a verbosity with the console captured; the pair lines that the correlation
// module writes at any verbosity are left out.
template <typename Fn>
std::string printed_at(int verbosity, Fn&& stage) {
    // printplus sets the console verbosity used by the stage; stage() runs with stdout captured.
    printplus(verbosity);
    CaptureStdout cap;
    stage();
    std::istringstream lines(cap.text());
    std::string line, kept;
    while (std::getline(lines, line)) {
        // rfind with position 0 is a starts-with test, so only lines beginning with "Xi= " are
        // dropped.
        if (line.rfind("Xi= ", 0) != 0) kept += line + "\n";
    }
    // Verbosity goes back to 4 after each capture, so later tests and cases start from the same
    // level.
    printplus(4);
    return kept;
}

// An 8-bit mono WAV file of `frames` frames whose data is a hole: it takes no disk space and
// reads as full-scale negative samples.
void write_sparse_wav(const std::string& path, int rate, std::uint32_t frames) {
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus one byte per
    // 8-bit mono frame.
    std::string header = "RIFF" + le32(36 + frames) + "WAVEfmt " + le32(16);
    // The fmt body is PCM format 1 and 1 channel, then the sample rate and a byte rate equal to it
    // (one byte per frame), then block align 1 and 8 bits per sample.
    header += std::string("\x01\x00\x01\x00", 4) + le32(static_cast<std::uint32_t>(rate)) +
              le32(static_cast<std::uint32_t>(rate)) + std::string("\x01\x00\x08\x00", 4) + "data" +
              le32(frames);
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // extended.
    std::ofstream(path, std::ios::binary) << header;
    // header.size() is 44, so the file becomes exactly as long as the data chunk claims. The
    // extension is zero bytes that 8-bit PCM, centred on 128, reads as -1.0.
    std::filesystem::resize_file(path, header.size() + frames);
}

// Grouping and crosstalk settings. These parameter values are repeated in the direct calls to
// dochannelcorrelation and crosstalkremover below, so the two must change together or the expected
// buffers and records stop matching.
Value multiple_channel(double mix = 0.65, bool docheck = true, bool docrosstalk = false,
                       std::int64_t window_ms = 100) {
    return Value::map({{"docheck_correlation", docheck},
                       {"correlation_window", 1.0},
                       {"pearsoncorrelation_limit", 0.65},
                       {"pearsoncorrelation_mix", mix},
                       {"silence_limit", 0.0001},
                       {"crosstalk_limit", 0.15},
                       {"docrosstalk_correction", docrosstalk},
                       {"crosstalk_window", window_ms}});
}

// A fresh record with channel.innumber set, as loadaudio leaves it, for tests that call the
// grouping stage directly.
Value data_with_inputs(std::int64_t n) {
    Value data = new_data_record();
    data.at("channel")["innumber"] = n;
    return data;
}

}  // namespace

// ---- Loading ----

TEST(LoadAudio, ShapesRecordsAndLines) {
    TempDir dir;
    // The lines loadaudio prints at verbosity 2 for the 44.1 kHz stereo file, where the resampling
    // line appears.
    const std::string stereo_sep =
        "Loading Audio File..\n    2 input audio channels found\n"
        "    Sample Rate 44100 resampled to 16000\n..Done\n";
    // One file per case; rows is the frame count after loading at 16000 Hz.
    struct Case {
        const char* name;
        int rate;
        int format;
        std::vector<std::vector<float>> columns;
        std::size_t rows;
        std::string origin_tail;  // numchannelsorig .. durationorig
        std::string lines;
    } cases[] = {
        {"mono16k.wav",
         16000,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         {tone(48000, 300, 0.5)},
         48000,
         "'numchannelsorig': 1, 'samplerateorig': 16000, 'volumeorig': {'0': 0.354}, 'durationorig': 3.0}",
         "Loading Audio File..\n    1 input audio channels found\n..Done\n"},
        // The 10 kHz tone of channel 1 lies above the new Nyquist frequency: the level is taken
        // after resampling and is 0.
        {"stereo44k.wav",
         44100,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         {tone(441000, 1000, 0.5), tone(441000, 100000, 0.5)},
         160000,
         "'numchannelsorig': 2, 'samplerateorig': 44100, 'volumeorig': {'0': 0.354, '1': 0.0}, "
         "'durationorig': 10.0}",
         stereo_sep},
        {"up8k.wav",
         8000,
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         {tone(8000, 50, 0.25)},
         16000,
         "'numchannelsorig': 1, 'samplerateorig': 8000, 'volumeorig': {'0': 0.177}, 'durationorig': 1.0}",
         "Loading Audio File..\n    1 input audio channels found\n    Sample Rate 8000 resampled to "
         "16000\n..Done\n"},
        // Three channels, the middle one digital silence; float samples beyond full scale stay.
        {"three.wav",
         16000,
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         {std::vector<float>(1600, 0.5f), std::vector<float>(1600, 0.0f), std::vector<float>(1600, -2.0f)},
         1600,
         "'numchannelsorig': 3, 'samplerateorig': 16000, 'volumeorig': {'0': 0.5, '1': 0.0, '2': 2.0}, "
         "'durationorig': 0.1}",
         "Loading Audio File..\n    3 input audio channels found\n..Done\n"},
    };
    // Each case writes its file, loads it at verbosity 2 and checks the lines, the rate, the
    // shape, the origin and channel records, and the samples.
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        write_wav(path, c.columns, c.rate, c.format);
        LoadedAudio audio;
        // The assignment happens inside the lambda, so the loaded result survives the console
        // capture.
        EXPECT_EQ(printed_at(2, [&] { audio = loadaudio(path); }), c.lines) << c.name;
        EXPECT_EQ(audio.sample_rate, 16000) << c.name;
        EXPECT_EQ(audio.numchannels, static_cast<std::int64_t>(c.columns.size())) << c.name;
        ASSERT_EQ(audio.waveform.size(), c.columns.size()) << c.name;
        for (const auto& column : audio.waveform) EXPECT_EQ(column.size(), c.rows) << c.name;
        // The records print as Python-like maps: single-quoted keys, in insertion order.
        EXPECT_EQ(audio.origin.str(), "{'filein': '" + path + "', 'type': 'audio', " + c.origin_tail)
            << c.name;
        EXPECT_EQ(audio.data.at("channel").str(), "{'innumber': " + std::to_string(c.columns.size()) + "}");
        // Each channel is the file's column, resampled on its own when the rate is another.
        for (std::size_t ch = 0; ch < c.columns.size(); ++ch) {
            // For resampled files the expected column is audio::resample of the written column to
            // the case's row count. For example, 441000 frames at 44100 Hz become 160000 rows, and
            // 8000 at 8000 Hz become 16000.
            EXPECT_EQ(audio.waveform[ch],
                      c.rate == 16000 ? c.columns[ch] : audio::resample(c.columns[ch], c.rows))
                << c.name << " " << ch;
        }
    }
    // At verbosity 1 loading prints nothing, even where it resamples.
    EXPECT_EQ(printed_at(1, [&] { loadaudio(dir.file("stereo44k.wav")); }), "");
}

TEST(LoadAudio, DataStartsFromTheTemplateEveryTime) {
    // The template every call of new_data_record must return, in this key order.
    const std::string fresh =
        "{'channel': {}, 'turns': 0, 'volumeorig': {}, 'gaincorr': {}, 'volumecorr': {}, "
        "'durationtranscription': 0, 'language': {}, 'mainlanguage': '', 'nospeechprob': 0, 'logprob': 0, "
        "'comratio': 0, 'trust': 0, 'wordnumber': 0, 'overlap': {}}";
    Value first = new_data_record();
    EXPECT_EQ(first.str(), fresh);
    // Changing the first record's nested maps must leave later records untouched, so the
    // template's maps are not shared between records.
    first.at("channel")["innumber"] = 2;
    first.at("volumeorig")["0"] = 0.5;
    EXPECT_EQ(new_data_record().str(), fresh);
}

// Files without frames, too short to give one row at 16000 Hz, whose stream breaks off or holding a
// sample that is no finite number stop before any record; files the library cannot read carry its
// reason.
TEST(LoadAudio, RefusesWhatItCannotProcess) {
    TempDir dir;
    // One empty column gives a file with zero frames.
    write_wav(dir.file("empty.wav"), {{}}, 16000);
    write_wav(dir.file("empty44k.wav"), {{}, {}}, 44100);
    // One frame at 44100 Hz is 16000/44100 of a row, so resampling gives no sample at all.
    write_wav(dir.file("onesample.wav"), {{0.5f}}, 44100);
    // Not a RIFF WAV; the library's own reason follows "cannot read audio file ...: ".
    dir.write("text.wav", "RIFF but not really\n");
    std::vector<float> nan_at_end(44100, 0.25f);
    // The NaN sits in the second column, so the message names channel 1 at frame 44099, both
    // counted from zero.
    nan_at_end.back() = std::numeric_limits<float>::quiet_NaN();
    write_wav(dir.file("nan.wav"), {std::vector<float>(44100, 0.5f), nan_at_end}, 44100,
              SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // A FLAC file of 100 bytes announces a call and holds no audio frame; garbage inside a FLAC
    // file breaks its stream off.
    const Value facts = make_damaged_audio(dir.path(), {tone(48000, 900, 0.3), noise(48000, 5)}, 16000);
    const Value& garbage = facts.at("garbage_inside.flac");
    // A refusal comes after the warnings that explain it: a FLAC file of its first 100 bytes holds
    // no whole frame of the 48000 it announces.
    const std::string flac_start = dir.file("first_100_bytes.flac");
    // Warnings are wrapped at 80 columns with a four-space indent on continuation lines, as the
    // loader prints them.
    const auto flac_warning = [&](const std::string& text) {
        return wraptext("Warning, audio file " + flac_start + " " + text + "!", 80, "    ", "    ") + "\n";
    };
    struct Case {
        std::string file;
        std::string message;
        // Most refusals print only the opening loading line before they throw.
        std::string warnings = "";
    } cases[] = {
        {"first_100_bytes.flac", "audio file " + flac_start + " holds no sample frames",
         flac_warning("decodes to 0 frames where its header announces 48000") +
             flac_warning("decodes to audio whose MD5 signature does not match its STREAMINFO block") +
             flac_warning("ends in the middle of a frame after 0 frames")},
        {"garbage_inside.flac", "audio file " + dir.file("garbage_inside.flac") + " breaks off after " +
                                    std::to_string(garbage.at("frames_before").as_int()) +
                                    " frames (lost sync) with " +
                                    std::to_string(garbage.at("bytes_left").as_int()) + " bytes left"},
        {"empty.wav", "audio file " + dir.file("empty.wav") + " holds no sample frames"},
        {"empty44k.wav", "audio file " + dir.file("empty44k.wav") + " holds no sample frames"},
        {"onesample.wav", "audio file " + dir.file("onesample.wav") +
                              " is too short to resample from 44100 Hz to any sample at 16000 Hz"},
        {"text.wav", "cannot read audio file " + dir.file("text.wav") + ": "},
        {"missing.wav", "cannot read audio file " + dir.file("missing.wav") + ": "},
        {"nan.wav",
         "audio file " + dir.file("nan.wav") +
             " holds a sample that is not a finite number (NaN or infinite) in channel 1 at frame 44099"},
    };
    for (const Case& c : cases) {
        std::string message;
        const std::string lines = printed_at(2, [&] {
            try {
                loadaudio(dir.file(c.file));
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
        });
        // Only the prefix is compared, so the library's wording after ": " in the two unreadable
        // cases may be anything.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.file;
        // A refused file never prints "..Done".
        EXPECT_EQ(lines, "Loading Audio File..\n" + c.warnings) << c.file;
    }
}

// A file whose samples do not fit in memory ends as a failure that names it. The process that
// loads it may only grow its address space by 256 MiB; the file, sparse and without content,
// holds 2^27 frames, 512 MiB as float32.
TEST(LoadAudio, FileTooLongForTheMemoryIsNamed) {
    TempDir dir;
    for (const int rate : {16000, 44100}) {
        const std::string path = dir.file("long" + std::to_string(rate) + ".wav");
        // 2^27 = 134217728 frames of one byte each: a 128 MiB file that is nearly all hole.
        write_sparse_wav(path, rate, std::uint32_t{1} << 27);
        // The third argument is the limit, in MiB, on how far the child may grow its address
        // space.
        const ProcessResult r = run_process({driver_path("audio_driver"), path, "256"});
        EXPECT_EQ(r.status, 1) << r.err;
        // The message gives the frame count at the file's own rate, so the 44100 Hz file is
        // refused with the same count before any resampling.
        EXPECT_EQ(r.err, "audio_driver: error: audio file " + path +
                             " does not fit in memory: 134217728 frames at " + std::to_string(rate) +
                             " Hz in 1 channel(s)\n");
    }
}

// A file that its decoder cannot read in the memory left (here, in a process that may not grow at
// all) ends as a failure that names it, before its columns are asked for.
TEST(LoadAudio, FileThatCannotBeDecodedInTheMemoryLeftIsNamed) {
    TempDir dir;
    const std::string path = dir.file("call.wav");
    veltrosan::testing::write_wav(path, {std::vector<float>(16000, 0.25f)}, 16000);
    // A limit of 0 lets the child grow by nothing, so even a one-second file cannot be decoded.
    const ProcessResult r = run_process({driver_path("audio_driver"), path, "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "audio_driver: error: audio file " + path + " cannot be decoded in the memory left\n");
}

// A FLAC metadata block whose length runs past the file (here a seek table of 16 MiB, which libFLAC
// would make room for before it reads a byte of it) is refused naming the file, also where the
// memory left would not hold that room.
TEST(LoadAudio, FlacMetadataBlockRunningPastTheFileIsRefusedNamingTheFile) {
    TempDir dir;
    const std::string source = dir.file("call.flac"), path = dir.file("seek_table_past_end.flac");
    // A 16-bit FLAC whose bytes are patched below.
    veltrosan::testing::write_wav(source, {std::vector<float>(16000, 0.25f)}, 16000,
                                  SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::string flac;
    {
        std::ifstream in(source, std::ios::binary);
        flac.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The 4-byte stream marker, the 4-byte header of the first metadata block, and the 34-byte
    // STREAMINFO body: 42 bytes. This assumes STREAMINFO is the first block, as FLAC requires.
    constexpr std::size_t kAfterStreamInfo = 4 + 4 + 34;
    // The top bit of a block header flags the last metadata block; clearing it tells the reader
    // another block follows.
    flac[4] = static_cast<char>(flac[4] & 0x7f);  // STREAMINFO is no longer the last block
    // Block type 3 is a seek table; a 24-bit length of 0xffffff announces about 16 MiB, yet only
    // 18 zero bytes (one seek point) follow.
    const std::string seek_table = std::string("\x03\xff\xff\xff", 4) + std::string(18, '\0');
    flac.insert(kAfterStreamInfo, seek_table);
    std::ofstream(path, std::ios::binary) << flac;
    // With 16 MiB the announced room would not fit, and with 256 MiB it would; the refusal must
    // read the same in both.
    for (const char* mib : {"16", "256"}) {
        const ProcessResult r = run_process({driver_path("audio_driver"), path, mib});
        EXPECT_EQ(r.status, 1) << mib;
        EXPECT_EQ(r.err, "audio_driver: error: cannot read audio file " + path +
                             ": a FLAC metadata block runs past its end\n")
            << mib;
    }
}

// That test starts a process of its own: run by itself, it leaves nothing in the temporary folder.
TEST(LoadAudio, TestOfAFileTooLongForTheMemoryLeavesNoTemporaryFolder) {
    const TempDir temporary;
    // Reruns this same test binary with a filter for the one test that forks, and points TMPDIR at
    // a fresh folder so anything the child leaves behind lands there.
    const ProcessResult r = run_process({std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=LoadAudio.FileTooLongForTheMemoryIsNamed"},
                                        {.cwd = {}, .env = {"TMPDIR=" + temporary.path()}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Status 0 alone would also follow from a filter that matches nothing, so the count of passed
    // tests is checked too.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
    // Both the child's TempDir and its 128 MiB sparse files must be gone when it exits.
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

// ---- Channel grouping ----

TEST(GroupChannels, GateLeavesEverythingAlone) {
    // Two identical columns from the same seed correlate fully, so an unchanged buffer shows the
    // disabled check did not group them.
    const Channels two{noise(8000, 1), noise(8000, 1)};
    struct Case {
        Channels waveform;
        Value settings;
    } cases[] = {
        {{noise(8000, 1)}, multiple_channel(0.65, true, true)},
        {two, multiple_channel(0.65, false, true)},
    };
    for (Case& c : cases) {
        const Channels before = c.waveform;
        const Value data = data_with_inputs(static_cast<std::int64_t>(before.size()));
        // Verbosity 3 prints everything the stage prints, so an empty capture shows the gate
        // printed nothing.
        EXPECT_EQ(printed_at(3, [&] { groupchannels(c.waveform, 16000, c.settings, data); }), "");
        EXPECT_EQ(c.waveform, before);
        // No outnumber or out field is added when the gate stays closed.
        EXPECT_EQ(data.at("channel").str(), "{'innumber': " + std::to_string(before.size()) + "}");
    }
}

TEST(GroupChannels, GroupsRecordsBuffersAndLines) {
    const std::size_t n = 32000;  // two windows of one second
    const auto a = noise(n, 11), b = noise(n, 12), c = noise(n, 13);
    // Four channels where (0,3), (1,2) and (1,3) correlate and no other pair does.
    const Channels four{a, add(b, c), c, add(a, b)};
    const Channels unrelated{a, b};
    const Channels pair{a, add(a, b)};
    // Channels 1 and 2 are identical, so their correlation is 1; channel 0 is unrelated to both.
    const Channels three_12{a, b, b};

    auto records_of = [](const Channels& w) {
        CaptureStdout quiet;
        // The window, limit, silence and crosstalk values match multiple_channel; stdout is
        // swallowed because the function prints while it runs.
        return audio::dochannelcorrelation(w, 16000, 1.0, 0.65, 0.0001, 0.15);
    };
    auto line = [](const Value& r) {
        return "        Channels=[" + r.at("c1").str() + "," + r.at("c2").str() +
               "] Correlation=" + r.at("correlation").str() + " Crosstalk=" + r.at("crosstalk").str() + "\n";
    };
    // An output channel's expected buffer is the sample-wise mean of its input channels.
    auto mean = [](std::vector<const std::vector<float>*> cols) {
        std::vector<float> out(cols[0]->size(), 0.0f);
        for (const auto* col : cols) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] += (*col)[i];
        }
        for (float& v : out) v /= static_cast<float>(cols.size());
        return out;
    };

    // Records come in pair order (0,1), (0,2), and so on, so r4[2] is (0,3), r4[3] is (1,2) and
    // r4[4] is (1,3).
    const List r4 = records_of(four);      // (0,1) (0,2) (0,3) (1,2) (1,3) (2,3)
    const List r2 = records_of(pair);      // (0,1), about 0.7
    const List r3 = records_of(three_12);  // (0,1) (0,2) (1,2)
    // These guard the premise: if the noise stopped giving these correlations, the cases below
    // would test nothing.
    ASSERT_GT(r4[2].at("correlation").number(), 0.6);
    ASSERT_LT(r4[0].at("correlation").number(), 0.2);
    // The pair's exact correlation, used as the mix: equal to it groups the pair, and the next
    // double above splits it, so the rule is correlation >= mix.
    const double exact = r2[0].at("correlation").number();

    struct Case {
        const char* name;
        Channels waveform;
        double mix;
        std::string out;
        Channels buffer;
        std::string lines;  // at verbosity 3
    } cases[] = {
        {"inputs 0 3 1 and 1 2",
         four,
         0.45,
         "{'0': {'in': [0, 3, 1], 'correlation': [" + r4[2].repr() + ", " + r4[4].repr() +
             "]}, '1': {'in': [1, 2], "
             "'correlation': [" +
             r4[3].repr() + "]}}",
         {mean({&four[0], &four[3], &four[1]}), mean({&four[1], &four[2]})},
         "    2 Independent Channels Found\n    Independent Channel 0 with Input Channels 0 3 1\n" +
             line(r4[2]) + line(r4[4]) + "    Independent Channel 1 with Input Channels 1 2\n" + line(r4[3])},
        {"exactly at the limit",
         pair,
         exact,
         "{'0': {'in': [0, 1], 'correlation': [" + r2[0].repr() + "]}}",
         {mean({&pair[0], &pair[1]})},
         "    1 Independent Channels Found\n    Independent Channel 0 with Input Channels 0 1\n" +
             line(r2[0])},
        {"just above the correlation", pair, std::nextafter(exact, 2.0),
         "{'0': {'in': [0], 'correlation': []}, '1': {'in': [1], 'correlation': []}}", pair,
         "    2 Independent Channels Found\n    Independent Channel 0 with Input Channels 0\n"
         "    Independent Channel 1 with Input Channels 1\n"},
        {"unrelated", unrelated, 0.65,
         "{'0': {'in': [0], 'correlation': []}, '1': {'in': [1], 'correlation': []}}", unrelated,
         "    2 Independent Channels Found\n    Independent Channel 0 with Input Channels 0\n"
         "    Independent Channel 1 with Input Channels 1\n"},
        {"only 1 2",
         three_12,
         0.65,
         "{'0': {'in': [1, 2], 'correlation': [" + r3[2].repr() +
             "]}, '1': {'in': [0], "
             "'correlation': []}}",
         {mean({&three_12[1], &three_12[2]}), a},
         "    2 Independent Channels Found\n    Independent Channel 0 with Input Channels 1 2\n" +
             line(r3[2]) + "    Independent Channel 1 with Input Channels 0\n"},
        {"mix 0 takes every pair",
         three_12,
         0.0,
         "{'0': {'in': [0, 1, 2], 'correlation': [" + r3[0].repr() + ", " + r3[1].repr() + ", " +
             r3[2].repr() + "]}}",
         {mean({&three_12[0], &three_12[1], &three_12[2]})},
         "    1 Independent Channels Found\n    Independent Channel 0 with Input Channels 0 1 2\n" +
             line(r3[0]) + line(r3[1]) + line(r3[2])},
    };
    // Every case is checked at verbosity 1, 2 and 3; the buffer and the record must not depend on
    // verbosity.
    for (Case& c : cases) {
        for (int verbosity : {1, 2, 3}) {
            Channels w = c.waveform;
            const Value data = data_with_inputs(static_cast<std::int64_t>(w.size()));
            const std::string lines =
                printed_at(verbosity, [&] { groupchannels(w, 16000, multiple_channel(c.mix), data); });
            std::string want;
            // The expected lines are derived from the verbosity 3 lines: verbosity 2 drops the
            // per-pair "Channels=[" lines, and verbosity 1 prints nothing.
            if (verbosity >= 2) {
                std::istringstream all(c.lines);
                std::string l;
                while (std::getline(all, l)) {
                    if (verbosity == 3 || l.find("Channels=[") == std::string::npos) want += l + "\n";
                }
                want = "Start Correlation Checking..\n" + want;
            }
            EXPECT_EQ(lines, want) << c.name << " at verbosity " << verbosity;
            // The stage replaces the buffer with the output channels: grouped ones first, then the
            // channels left on their own, as the "only 1 2" case shows.
            EXPECT_EQ(w, c.buffer) << c.name;
            const Value channel = data.at("channel");
            // outnumber and out are appended after innumber; out maps each output channel to its
            // inputs and the records that joined them.
            EXPECT_EQ(channel.str(), "{'innumber': " + std::to_string(c.waveform.size()) + ", 'outnumber': " +
                                         std::to_string(c.buffer.size()) + ", 'out': " + c.out + "}")
                << c.name;
        }
    }
}

// ---- Crosstalk stage ----

namespace {

// Channel `to` carries 5 % of channel `from` over [first, last); both are silent elsewhere.
void leak(Channels& w, std::size_t from, std::size_t to, std::size_t first, std::size_t last,
          std::uint64_t seed) {
    // A fresh noise burst per leak, so different leaks do not correlate with each other.
    const auto voice = noise(last - first, seed);
    for (std::size_t i = first; i < last; ++i) {
        w[from][i] = voice[i - first];
        // Channel `to` holds the same burst at 5 %, a copy of what `from` carries at that moment.
        w[to][i] = 0.05f * voice[i - first];
    }
}

}  // namespace

TEST(CrosstalkStage, ReportsFixedSecondsPerWindowInMapOrder) {
    // 40000 samples is 2.5 s at 16000 Hz.
    const std::size_t n = 40000;
    struct Case {
        const char* name;
        std::vector<std::array<std::size_t, 4>> leaks;  // from, to, first, last
        std::int64_t window_ms;
        std::string report;
    } cases[] = {
        // Windows of 1600 samples every 800: a leak over [800a, 800b) touches b - a + 1 windows.
        {"channel 1 first, then channel 0",
         {{0, 1, 1600, 3200}, {1, 0, 16000, 31200}},
         100,
         "    Channel 1 with 0.15000000000000002 seconds corrected\n    Channel 0 with 1.0 seconds "
         "corrected\n"},
        {"six windows",
         {{1, 0, 1600, 5600}},
         100,
         "    Channel 0 with 0.30000000000000004 seconds corrected\n"},
        {"200 ms windows still count 0.05 s",
         {{0, 1, 3200, 17600}},
         200,
         "    Channel 1 with 0.5 seconds corrected\n"},
        {"nothing leaks", {}, 100, "    No Crosstalk detected\n"},
    };
    // Leaks are written into silent channels, each with its own seed.
    for (const Case& c : cases) {
        Channels w(2, std::vector<float>(n, 0.0f));
        std::uint64_t seed = 1;
        for (const auto& l : c.leaks) leak(w, l[0], l[1], l[2], l[3], seed++);
        const Value mc = multiple_channel(0.65, true, true, c.window_ms);
        // The stage must leave exactly the samples the crosstalk remover gives for the same window
        // and limits.
        const auto expected = audio::crosstalkremover(w, c.window_ms, 0.0001, 0.15, 0.65, 16000);
        for (int verbosity : {1, 2, 3}) {
            // Each verbosity starts again from the unaltered channels.
            Channels work = w;
            const std::string lines = printed_at(verbosity, [&] { crosstalkstage(work, 16000, mc); });
            // Only verbosity 3 prints the per-channel report between the start and end lines. Each
            // window counts 0.05 s, and summing the doubles gives, for example, 0.05 * 3 =
            // 0.15000000000000002.
            const std::string want = verbosity == 1   ? ""
                                     : verbosity == 2 ? "Start Crosstalk Removal..\n..Done\n"
                                                      : "Start Crosstalk Removal..\n" + c.report + "..Done\n";
            EXPECT_EQ(lines, want) << c.name << " at verbosity " << verbosity;
            EXPECT_EQ(work, expected.samples) << c.name;
        }
    }
}

// The stage runs inside the grouping gate after the output channels are formed, and only when
// asked for.
TEST(CrosstalkStage, RunsOnlyInsideTheGroupingGate) {
    Channels w(2, std::vector<float>(40000, 0.0f));
    // A 5 % leak from channel 0 into channel 1 over three windows, which the report counts as 0.15
    // s.
    leak(w, 0, 1, 1600, 3200, 3);
    for (bool docrosstalk : {false, true}) {
        Channels work = w;
        const Value data = data_with_inputs(2);
        const std::string lines = printed_at(
            3, [&] { groupchannels(work, 16000, multiple_channel(0.99, true, docrosstalk), data); });
        const bool ran = lines.find(
                             "Start Crosstalk Removal..\n    Channel 1 with 0.15000000000000002 seconds "
                             "corrected\n..Done\n") != std::string::npos;
        EXPECT_EQ(ran, docrosstalk);
        // The buffer equals the input exactly when the correction is off, so nothing else in the
        // gate touches these channels.
        EXPECT_EQ(work == w, !docrosstalk);
    }
}

// ---- Level pre-normalisation ----

namespace {

// pre_peak 0.7 is the target level: the tests below expect a gain of 0.7 over the chosen quantile,
// rounded to three decimals. pre_change is the largest rise between one point's quantile and the
// next that the walk passes.
Value level_normalize(bool dopre, double pre_gain, double pre_quantile, List points, double change = 1.4) {
    return Value::map({{"dopre", dopre},
                       {"pre_gain", pre_gain},
                       {"pre_quantile", pre_quantile},
                       {"pre_points", Value(std::move(points))},
                       {"pre_change", change},
                       {"pre_peak", 0.7}});
}

// The quantile points the walk visits in order when no fixed gain or quantile is set.
const List kDefaultPoints{0.95, 0.97, 0.98, 0.99, 0.995, 0.999};

// 1001 samples (so that p * 1000 is a whole position) whose sorted magnitudes take `value` from
// each `from` position on, in shuffled order with alternating signs.
std::vector<float> staircase(std::vector<std::pair<std::size_t, float>> steps) {
    // The step values must be listed with rising `from`, since the last step that applies wins.
    std::vector<float> sorted(1001);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        for (const auto& [from, value] : steps) {
            // With 1001 values, position p * 1000 is the quantile at p with no interpolation; for
            // example, 0.95 falls on index 950.
            if (i >= from) sorted[i] = value;
        }
    }
    std::vector<float> out(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        out[(i * 389) % 1001] = (i % 2 ? -1.0f : 1.0f) * sorted[i];
    return out;
}

}  // namespace

TEST(PreNormalize, ChoosesAppliesAndRecordsTheGain) {
    // Quantiles at the default points: 0.30, 0.33, 0.35, 0.60, 0.62, 0.70.
    const auto walk = staircase(
        {{0, 0.1f}, {950, 0.30f}, {970, 0.33f}, {980, 0.35f}, {990, 0.60f}, {995, 0.62f}, {999, 0.70f}});
    // Quantiles 0.25 at 0.5 and exactly twice that at 0.9.
    const auto doubling = staircase({{0, 0.25f}, {900, 0.5f}});
    // Mostly silence: the quantiles at 0.95 and 0.97 are 0, at 0.98 it is 0.3.
    const auto mostly_silent = staircase({{0, 0.0f}, {980, 0.3f}});
    // Quantiles are 0.1 up to 0.98, then 0.35, with one peak of 0.9; starting from 0.1, the
    // default walk would stop at once.
    const auto peak35 = staircase({{0, 0.1f}, {990, 0.35f}, {1000, 0.9f}});
    const std::vector<float> half{0.5f, -0.5f, 0.25f, -0.3f};
    const std::vector<float> silent(100, 0.0f);

    struct Case {
        const char* name;
        std::vector<float> x;
        Value settings;
        double gain;  // the gain the samples get
        std::string recorded;
    } cases[] = {
        {"walk stops at the first jump", walk, level_normalize(true, 0, 0, kDefaultPoints), 2.0, "2.0"},
        {"equality passes", doubling, level_normalize(true, 0, 0, {0.5, 0.9}, 2.0), 1.4, "1.4"},
        {"leading zeros keep the gain", mostly_silent, level_normalize(true, 0, 0, kDefaultPoints), 1.0,
         "1.0"},
        {"single point", walk, level_normalize(true, 0, 0, {0.99}), 1.167, "1.167"},
        {"descending points", walk, level_normalize(true, 0, 0, {0.999, 0.99, 0.95}), 2.333, "2.333"},
        {"no points computes nothing", walk, level_normalize(true, 0, 0, {}), 1.0, "1.0"},
        {"quantile", peak35, level_normalize(true, 0, 0.99, kDefaultPoints), 2.0, "2.0"},
        {"fixed gain wins", peak35, level_normalize(true, 2.5, 0.99, kDefaultPoints), 2.5, "2.5"},
        {"fixed gain clips to full scale", half, level_normalize(true, 4.0, 0, kDefaultPoints), 4.0, "4.0"},
        {"silence keeps the gain", silent, level_normalize(true, 0, 0, kDefaultPoints), 1.0, "1.0"},
        {"dopre false", walk, level_normalize(false, 2.5, 0, kDefaultPoints), 1.0, "1.0"},
    };
    for (const Case& c : cases) {
        const Channels waveform{c.x};
        Channels waveform2 = waveform;
        const Value data = new_data_record();
        // The stage reads waveform and writes its result into waveform2 for the channel given.
        const std::string lines =
            printed_at(1, [&] { prenormalize(waveform, waveform2, 0, c.settings, data); });
        EXPECT_EQ(lines, "Starting Audio Normalization for Channel 0..\n..Done\n") << c.name;
        // The source buffer must stay as it was.
        EXPECT_EQ(waveform[0], c.x) << c.name;
        std::vector<float> want(c.x.size());
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            // The expected samples are scaled in double, clamped to [-1, 1], then narrowed to
            // float.
            want[i] = static_cast<float>(std::clamp(static_cast<double>(c.x[i]) * c.gain, -1.0, 1.0));
        }
        EXPECT_EQ(waveform2[0], want) << c.name;
        EXPECT_EQ(data.at("gaincorr").str(), "{'0': " + c.recorded + "}") << c.name;
        // At gain 1.0 the corrected level must equal the original one.
        if (c.gain == 1.0) {
            EXPECT_EQ(data.at("volumecorr").str(), data.at("volumeorig").str()) << c.name;
        }
    }
}

TEST(PreNormalize, QuantilesStayExactWhateverOrderThePointsComeIn) {
    // Distinct magnitudes 0.0001 ... 0.4 in shuffled order; the walk never stops (pre_change is
    // huge), so the gain comes from the last point's quantile, found after selections for the
    // points before it in every order.
    std::vector<float> x(4000);
    // 4000 distinct magnitudes from 0.0001 to 0.4; 1223 shares no factor with 4000, so each index
    // is filled once, and every third sample is negative.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[(i * 1223) % x.size()] = (i % 3 ? 1.0f : -1.0f) * (i + 1) / 10000.0f;
    std::vector<float> sorted(x.size());
    std::transform(x.begin(), x.end(), sorted.begin(), [](float s) { return std::fabs(s); });
    std::sort(sorted.begin(), sorted.end());
    // Linear interpolation between order statistics at h = p * (n - 1). sorted[k + 1] exists
    // because every point in these lists is below 1.
    const auto quantile = [&](double p) {
        const double h = p * static_cast<double>(sorted.size() - 1);
        const auto k = static_cast<std::size_t>(std::floor(h));
        return sorted[k] + (h - static_cast<double>(k)) * (sorted[k + 1] - sorted[k]);
    };
    // The orders include repeated points, points very close together, and both rising and falling
    // runs.
    const std::vector<List> orders = {
        {0.5, 0.95, 0.3, 0.731, 0.01, 0.9999, 0.61},
        {0.9999, 0.01, 0.95, 0.5, 0.61, 0.3, 0.731},
        {0.61, 0.6101, 0.61005, 0.2, 0.21, 0.205},
        {0.25, 0.25, 0.75, 0.25},
    };
    for (const List& points : orders) {
        const Channels waveform{x};
        Channels waveform2 = waveform;
        const Value data = new_data_record();
        printed_at(
            0, [&] { prenormalize(waveform, waveform2, 0, level_normalize(true, 0, 0, points, 1e9), data); });
        // A pre_change of 1e9 never stops the walk, so the gain must come from the last point's
        // exact quantile.
        const double want = round_half_even(0.7 / quantile(points.back().number()), 3);
        EXPECT_EQ(data.at("gaincorr").at("0").number(), want) << Value(points).str();
    }
}

TEST(PreNormalize, QuantilesAreExactOrderStatisticsForCrowdedAndRepeatedMagnitudes) {
    // Magnitudes that share their leading bits (so one counting bucket holds most of them), long
    // runs of exact zeros and signed zeros, repeated values and tiny subnormal ones; the gain must
    // come from the same order statistics a full sort gives.
    std::vector<std::pair<std::string, std::vector<float>>> signals;
    std::vector<float> crowded(5001);
    for (std::size_t i = 0; i < crowded.size(); ++i) {
        // Every magnitude lies just around 0.5, so they share their exponent and leading mantissa
        // bits; 2003 shares no factor with 5001, so each index is filled once.
        crowded[(i * 2003) % crowded.size()] =
            (i % 2 ? -1.0f : 1.0f) * std::nextafter(0.5f, 1.0f) + i * 1e-7f;
    }
    signals.emplace_back("crowded", crowded);
    std::vector<float> silent(3000, 0.0f);
    // Every seventh sample is a negative zero, which must count as a zero magnitude.
    for (std::size_t i = 0; i < silent.size(); i += 7) silent[i] = -0.0f;
    // 31 shares no factor with 3000, so the 90 small values land at 90 distinct places; most
    // quantiles stay 0.
    for (std::size_t i = 0; i < 90; ++i) silent[(i * 31) % silent.size()] = 0.01f * (i % 9 + 1);
    signals.emplace_back("mostly silent", silent);
    std::vector<float> repeated;
    for (int i = 0; i < 2000; ++i)
        repeated.push_back(i % 5 == 0 ? -0.25f : i % 5 == 1 ? 1e-42f : 0.125f * (i % 3));
    signals.emplace_back("repeated and subnormal", repeated);
    // The point 1.0 lands on the largest magnitude, so h equals n - 1 and the interpolation has no
    // next value.
    const List points = {0.5, 0.9, 0.95, 0.96, 0.97, 0.98, 0.99, 0.999, 0.9995, 1.0};
    for (const auto& [name, x] : signals) {
        std::vector<float> sorted(x.size());
        std::transform(x.begin(), x.end(), sorted.begin(), [](float s) { return std::fabs(s); });
        std::sort(sorted.begin(), sorted.end());
        for (const Value& p : points) {
            const double h = p.number() * static_cast<double>(sorted.size() - 1);
            const auto k = static_cast<std::size_t>(std::floor(h));
            // At k = n - 1 the quantile is the last sorted value itself.
            const double q = k + 1 < sorted.size()
                                 ? sorted[k] + (h - static_cast<double>(k)) * (sorted[k + 1] - sorted[k])
                                 : sorted[k];
            const Channels waveform{x};
            Channels waveform2 = waveform;
            const Value data = new_data_record();
            printed_at(0, [&] {
                // No walk points, so the gain comes from the set quantile alone.
                prenormalize(waveform, waveform2, 0, level_normalize(true, 0, p.number(), {}), data);
            });
            // A zero quantile, as in the mostly silent column at 0.5, keeps the gain at 1.0.
            const double want = q > 0.0 ? round_half_even(0.7 / q, 3) : 1.0;
            EXPECT_EQ(data.at("gaincorr").at("0").number(), want) << name << " at " << p.str();
        }
    }
}

TEST(PreNormalize, ClipsToExactlyFullScaleAndRecordsRoundedLevels) {
    const Channels waveform{{0.5f, -0.5f, 0.25f, -0.3f}};
    Channels waveform2 = waveform;
    const Value data = new_data_record();
    printed_at(1, [&] {
        prenormalize(waveform, waveform2, 0, level_normalize(true, 4.0, 0, kDefaultPoints), data);
    });
    // Scaled by 4, the samples are 2, -2, 1 and -1.2; all land on exactly ±1.0 after clipping.
    EXPECT_EQ(waveform2[0], (std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}));
    // Levels: sqrt((0.25 + 0.25 + 0.0625 + 0.09) / 4) = 0.4039 and 1.0.
    EXPECT_EQ(data.at("volumeorig").str(), "{'0': 0.404}");
    // Every clipped sample has magnitude 1, so the corrected RMS is 1.0.
    EXPECT_EQ(data.at("volumecorr").str(), "{'0': 1.0}");
}

TEST(PreNormalize, ChannelsAreKeyedByTheirNumbersInOrder) {
    const Channels waveform{std::vector<float>(10, 0.5f), std::vector<float>(10, 0.0f),
                            std::vector<float>(10, -0.25f)};
    Channels waveform2 = waveform;
    const Value data = new_data_record();
    // At pre_quantile 0.5, constant channels give 0.7/0.5 = 1.4 and 0.7/0.25 = 2.8; the silent
    // channel keeps 1.0.
    const Value settings = level_normalize(true, 0, 0.5, kDefaultPoints);
    const std::string lines = printed_at(2, [&] {
        // Calls for channels 0, 1 and 2 share one record, so each call adds its own key without
        // touching the keys before it.
        for (std::size_t cn = 0; cn < 3; ++cn) prenormalize(waveform, waveform2, cn, settings, data);
    });
    EXPECT_EQ(
        lines,
        "Starting Audio Normalization for Channel 0..\n..Done\nStarting Audio Normalization for Channel 1..\n"
        "..Done\nStarting Audio Normalization for Channel 2..\n..Done\n");
    EXPECT_EQ(data.at("volumeorig").str(), "{'0': 0.5, '1': 0.0, '2': 0.25}");
    EXPECT_EQ(data.at("gaincorr").str(), "{'0': 1.4, '1': 1.0, '2': 2.8}");
    // Corrected levels are the original ones times the gain: 0.5 * 1.4 = 0.7, 0.0, and 0.25 * 2.8
    // = 0.7.
    EXPECT_EQ(data.at("volumecorr").str(), "{'0': 0.7, '1': 0.0, '2': 0.7}");
}
