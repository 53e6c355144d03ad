// Input files as they come from the field, through the brenvoll program: audio whose header
// announces more or less than the file holds, audio damaged or cut short, audio holding samples
// that are no numbers, a tokens file laid out as the exporters of the multilingual speech models
// write it, and file names that are not valid UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "audio/damaged_audio.hpp"
#include "audio/wav_writer.hpp"
#include "console/printplus.hpp"
#include "core/unicode.hpp"
#include "e2e/e2e_helpers.hpp"
#include "tools/consolidate.hpp"

using namespace e2e;
using veltrosan::Value;
using veltrosan::testing::ProcessResult;

namespace {

const std::string kName = "L01_A1234_C5678_2024-01-15";

// The two-speaker call over quiet noise on the 16-bit grid, so that every FLAC frame holds sound
// and the first one takes more than 100 bytes.
Columns noisy_call() { return with_quiet_noise(two_speaker_call(), 99); }

// A damaged file of `made` copied into the workspace's calls under the call's name, with its own
// extension, and processed by the program.
struct DamagedRun {
    std::string call;
    ProcessResult result;
};

DamagedRun run_damaged(const veltrosan::testing::TempDir& made, const std::string& file,
                       const Workspace& ws) {
    const std::string call = "calls/" + kName + std::filesystem::path(file).extension().string();
    std::filesystem::copy_file(made.file(file), ws.dir.file(call));
    return {call, ws.run({call, "out", "-t", "UTC", "-v", "1"})};
}

// What the program says, after the file's name, of a stream that breaks off where the damage script
// found the break.
std::string breaks_off(const Value& facts, const std::string& file, const std::string& reason) {
    const Value& where = facts.at(file);
    return " breaks off after " + std::to_string(where.at("frames_before").as_int()) + " frames (" + reason +
           ") with " + std::to_string(where.at("bytes_left").as_int()) + " bytes left";
}

// The warning's text for an Ogg stream without its end-of-stream page.
std::string ends_without_end_page(std::int64_t decoded) {
    return "ends without its end-of-stream page after " + std::to_string(decoded) + " frames";
}

// Each file ends the run with status 1 and its failure line, the file named in it, and leaves no
// result. A refusal that starts with ":" is one of a file that cannot be read at all.
void expect_refused(const veltrosan::testing::TempDir& made,
                    const std::vector<std::pair<std::string, std::string>>& refused) {
    for (const auto& [file, refusal] : refused) {
        Workspace ws(config_yaml(standin_models()));
        const DamagedRun r = run_damaged(made, file, ws);
        EXPECT_EQ(r.result.status, 1) << file << "\n" << r.result.out;
        const std::string what = refusal.starts_with(":") ? "cannot read audio file " + r.call + refusal
                                                          : "audio file " + r.call + refusal;
        EXPECT_EQ(r.result.err, "brenvoll: error: " + what + "\n") << file;
        EXPECT_TRUE(ws.files("out").empty()) << file;
    }
}

}  // namespace

// A FLAC file's STREAMINFO block may announce up to 2^36 - 1 frames. Such a call is processed for
// the frames it holds, exactly as the undamaged file, in an address space of 16 GiB: far less than
// the announced frames would take as float32 (64 GiB and 256 GiB per channel).
TEST(InputFiles, FlacAnnouncingMoreFramesThanItHoldsIsProcessedForWhatItHolds) {
    const std::string call = "calls/" + kName + ".flac";
    Workspace intact(config_yaml(standin_models()));
    veltrosan::testing::write_wav(intact.dir.file(call), two_speaker_call(), 16000,
                                  SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ProcessResult r = intact.run({call, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Value expected = heard(intact);
    EXPECT_EQ(read_json(intact.dir.file(kResult)).at("origin").at("durationorig"), Value(8.0));

    for (const std::uint64_t claim : {std::uint64_t{1} << 34, (std::uint64_t{1} << 36) - 1}) {
        Workspace ws(config_yaml(standin_models()));
        veltrosan::testing::write_wav(ws.dir.file(call), two_speaker_call(), 16000,
                                      SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        veltrosan::testing::announce_flac_frames(ws.dir.file(call), claim);
        const std::string limit = "--as=" + std::to_string(std::uint64_t{16} << 30);
        r = ws.run({limit, "--", VELTROSAN_PROGRAM, call, "out", "-t", "UTC", "-v", "1"}, {},
                   "/usr/bin/prlimit");
        ASSERT_EQ(r.status, 0) << claim << "\n" << r.out << r.err;
        EXPECT_EQ(heard(ws), expected) << claim;
    }
}

// One second of samples that are no numbers in a five-second call ends the run at loading, naming
// the file and the first such sample, before resampling, diarization or any result.
TEST(InputFiles, SamplesThatAreNoFiniteNumbersEndTheRunAtLoading) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const float bad : {nan, inf, -inf}) {
        Workspace ws(config_yaml(standin_models()));
        const std::string call = "calls/" + kName + ".wav";
        Columns columns(2, std::vector<float>(5 * 44100, 0.25f));
        for (std::size_t i = 2 * 44100; i < 3 * 44100; ++i) columns[1][i] = bad;
        veltrosan::testing::write_wav(ws.dir.file(call), columns, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "2"});
        EXPECT_EQ(r.status, 1) << bad << "\n" << r.out;
        const std::string refusal = "audio file " + call + " holds a sample that is not a finite number " +
                                    "(NaN or infinite) in channel 1 at frame 88200";
        EXPECT_EQ(r.err, "brenvoll: error: " + refusal + "\n") << bad;
        const std::string loading = "Loading Audio File..\n";
        EXPECT_EQ(r.out.substr(r.out.size() - loading.size()), loading) << bad << "\n" << r.out;
        EXPECT_TRUE(ws.files("out").empty()) << bad;
    }
}

// A damaged rate field would turn a few kilobytes into hours of audio at the working rate: a rate
// below 1000 Hz is refused, naming the file and the rate, before any frame is decoded or resampled.
TEST(InputFiles, RateBelowOneThousandHertzIsRefusedBeforeAnyFrameIsDecoded) {
    const Columns call(2, std::vector<float>(4000, 0.25f));
    const std::vector<std::pair<std::string, int>> files = {
        {".wav", 1}, {".aiff", 1}, {".wav", 999}, {".flac", 0}};
    for (const auto& [extension, rate] : files) {
        Workspace ws(config_yaml(standin_models()));
        const std::string file = "calls/" + kName + extension;
        const int format = extension == ".aiff"   ? SF_FORMAT_AIFF | SF_FORMAT_PCM_16
                           : extension == ".flac" ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16
                                                  : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        veltrosan::testing::write_wav(ws.dir.file(file), call, rate == 0 ? 8000 : rate, format);
        if (rate == 0) {
            // STREAMINFO's 20-bit rate: bytes 18 and 19 and the high 4 bits of byte 20.
            std::fstream f(ws.dir.file(file), std::ios::in | std::ios::out | std::ios::binary);
            char head[21];
            f.read(head, sizeof head);
            head[18] = head[19] = 0;
            head[20] = static_cast<char>(static_cast<unsigned char>(head[20]) & 0x0f);
            f.seekp(18);
            f.write(head + 18, 3);
            ASSERT_TRUE(f) << file;
        }
        const ProcessResult r = ws.run({file, "out", "-t", "UTC", "-v", "2"});
        EXPECT_EQ(r.status, 1) << rate << "\n" << r.out;
        EXPECT_EQ(r.err, "brenvoll: error: cannot read audio file " + file + ": its sample rate of " +
                             std::to_string(rate) + " Hz is below 1000 Hz\n");
        EXPECT_EQ(r.out.find("resampled"), std::string::npos) << r.out;
        EXPECT_TRUE(ws.files("out").empty()) << rate;
    }
}

// The stand-in speech model's tokens file ends its base vocabulary as the exported multilingual
// ones do, with "= N": the token of no bytes. The program loads it and hears the call as before.
TEST(InputFiles, TokensFileEndingWithTheTokenOfNoBytesServesTheCall) {
    std::ifstream tokens(standin_models() + "/whisper/small/small-tokens.txt");
    std::string line, last;
    while (std::getline(tokens, line)) last = line;
    EXPECT_EQ(last, "= 269");

    Workspace ws(config_yaml(standin_models()));
    const std::string call = ws.add_call(kName + ".wav", two_speaker_call());
    const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Value dialog = read_json(ws.dir.file(kResult)).at("dialog")[0];
    ASSERT_EQ(dialog.size(), 4u);
    for (const Value& entry : dialog.as_list()) {
        EXPECT_EQ(entry.at("text"), Value("Hello there")) << entry.repr();
    }
}

// Damaged FLAC and Ogg Vorbis files are never processed as if they were whole calls. A header that
// announces 1,000 frames and page positions that claim the stream starts near its end change
// nothing; a file cut short is processed for what it holds with a warning; a file whose stream
// breaks off in the middle, and one without any audio frame, end the run with status 1.
TEST(InputFiles, DamagedFlacAndOggVorbisAreProcessedWholeOrRefused) {
    const veltrosan::testing::TempDir made;
    const Value facts = veltrosan::testing::make_damaged_audio(made.path(), noisy_call(), 16000);
    const std::int64_t frames = 8 * 16000;

    std::map<std::string, Value> intact;
    for (const std::string file : {"call.flac", "call.ogg"}) {
        Workspace ws(config_yaml(standin_models()));
        const DamagedRun r = run_damaged(made, file, ws);
        ASSERT_EQ(r.result.status, 0) << file << "\n" << r.result.out << r.result.err;
        EXPECT_EQ(r.result.out.find("Warning, audio file"), std::string::npos) << file << "\n"
                                                                               << r.result.out;
        intact[file] = heard(ws);
        ASSERT_EQ(intact[file][1][0].size(), 4u) << file;  // the four bursts are heard
    }

    for (const std::string file : {"announces_1000.flac", "damaged_positions.ogg"}) {
        Workspace ws(config_yaml(standin_models()));
        const DamagedRun r = run_damaged(made, file, ws);
        ASSERT_EQ(r.result.status, 0) << file << "\n" << r.result.out << r.result.err;
        const bool flac = file.ends_with(".flac");
        EXPECT_EQ(heard(ws), intact[flac ? "call.flac" : "call.ogg"]) << file;
        EXPECT_EQ(r.result.out.find("Warning, audio file") != std::string::npos, flac) << file << "\n"
                                                                                       << r.result.out;
        if (flac) {
            EXPECT_NE(r.result.out.find(audio_warning(r.call, decodes_to(frames, 1000))), std::string::npos)
                << r.result.out;
        }
    }

    {
        Workspace ws(config_yaml(standin_models()));
        const DamagedRun r = run_damaged(made, "cut_short.flac", ws);
        ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.err;
        const std::int64_t held = facts.at("cut_short.flac").at("frames_before").as_int();
        EXPECT_NE(r.result.out.find(audio_warning(r.call, decodes_to(held, frames))), std::string::npos)
            << r.result.out;
        const Value result = read_json(ws.dir.file(kResult));
        EXPECT_EQ(result.at("origin").at("durationorig"), Value(static_cast<double>(held) / 16000));
        EXPECT_FALSE(result.at("dialog")[0].as_list().empty());
    }

    expect_refused(made, {
                             {"garbage_inside.flac", breaks_off(facts, "garbage_inside.flac", "lost sync")},
                             {"first_100_bytes.flac", " holds no sample frames"},
                         });
}

// WAV files cut short (also in the middle of a frame) or left with sizes of 0 by a recorder that
// stopped or of 0xFFFFFFFF by a writer to a pipe (a size unknown, which announces nothing, as RF64's
// ds64 sizes of 0 beside its data chunk's mark do), Ogg Vorbis and Opus files cut short, chained,
// behind an ID3v2 tag or followed by a link whose every page start is damaged: each is processed for
// every whole frame it holds, with a "Warning, " line naming it where its header announces another
// count, its stream lacks its end or bytes after it may have held audio, or ends the run with status
// 1 naming it; none is processed shortened or shifted without a word. Opus is read at the 16 kHz it
// was made from.
TEST(InputFiles, DamagedWavAndOggAreProcessedForAllTheyHoldWithAWarningOrRefused) {
    const veltrosan::testing::TempDir made;
    const Value facts = veltrosan::testing::make_damaged_audio(made.path(), noisy_call(), 16000);
    const std::int64_t frames = 8 * 16000;
    const auto held = [&](const std::string& file) { return facts.at(file).at("frames_before").as_int(); };
    const auto unplaced_at_end = [&](const std::string& file) {
        return "ends with " + std::to_string(facts.at(file).at("unplaced").as_int()) +
               " bytes that form no Ogg page, which are not processed";
    };

    std::map<std::string, Value> intact;
    for (const std::string file : {"call.wav", "call.ogg", "call.opus"}) {
        Workspace ws(config_yaml(standin_models()));
        const auto [call, r] = run_damaged(made, file, ws);
        ASSERT_EQ(r.status, 0) << file << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("Warning, audio file"), std::string::npos) << file << "\n" << r.out;
        intact[file] = heard(ws);
        ASSERT_EQ(intact[file][1][0].size(), 4u) << file;  // the four bursts are heard
    }

    struct Processed {
        std::string file;
        std::int64_t frames;
        std::string warning;  // after the file's name; none when empty
        std::string intact;   // the file it is heard as, if any
    };
    const std::vector<Processed> processed{
        {"cut_short.wav", held("cut_short.wav"), decodes_to(held("cut_short.wav"), frames), ""},
        {"cut_mid_frame.wav", held("cut_mid_frame.wav"), decodes_to(held("cut_mid_frame.wav"), frames), ""},
        {"sizes_0.wav", frames, decodes_to(frames, 0), "call.wav"},
        {"sizes_ffffffff.wav", frames, "", "call.wav"},
        {"sizes_0_rf64.wav", frames, "", "call.wav"},
        {"cut_50.ogg", held("cut_50.ogg"), ends_without_end_page(held("cut_50.ogg")), ""},
        {"cut_90.ogg", held("cut_90.ogg"), ends_without_end_page(held("cut_90.ogg")), ""},
        {"cut_at_page.ogg", held("cut_at_page.ogg"), ends_without_end_page(held("cut_at_page.ogg")), ""},
        {"chained.ogg", 2 * frames, "", ""},
        {"id3_call.ogg", frames, "", "call.ogg"},
        {"cut_50.opus", held("cut_50.opus"), ends_without_end_page(held("cut_50.opus")), ""},
        {"chained.opus", 2 * frames, "", ""},
        {"id3_call.opus", frames, "", "call.opus"},
        {"chained_second_starts_damaged.ogg", frames, unplaced_at_end("chained_second_starts_damaged.ogg"),
         "call.ogg"},
        {"chained_second_starts_damaged.opus", frames, unplaced_at_end("chained_second_starts_damaged.opus"),
         "call.opus"},
    };
    for (const Processed& p : processed) {
        Workspace ws(config_yaml(standin_models()));
        const auto [call, r] = run_damaged(made, p.file, ws);
        ASSERT_EQ(r.status, 0) << p.file << "\n" << r.out << r.err;
        if (p.warning.empty()) {
            EXPECT_EQ(r.out.find("Warning, audio file"), std::string::npos) << p.file << "\n" << r.out;
        } else {
            EXPECT_NE(r.out.find(audio_warning(call, p.warning)), std::string::npos) << p.file << "\n"
                                                                                     << r.out;
        }
        const Value result = read_json(ws.dir.file(kResult));
        EXPECT_EQ(result.at("origin").at("samplerateorig").number(), 16000) << p.file;
        EXPECT_EQ(result.at("origin").at("durationorig"), Value(static_cast<double>(p.frames) / 16000))
            << p.file;
        EXPECT_FALSE(result.at("dialog")[0].as_list().empty()) << p.file;
        if (!p.intact.empty()) {
            EXPECT_EQ(heard(ws), intact[p.intact]) << p.file;
        }
        if (p.file.starts_with("chained.")) {
            EXPECT_EQ(result.at("dialog")[0].size(), 8u) << p.file;  // the four bursts twice
        }
    }

    const std::string other = "a chained stream of another channel count or rate";
    expect_refused(
        made,
        {
            {"sizes_0_no_frame.wav", " holds no sample frames"},
            {"chained_other_rate.ogg", breaks_off(facts, "chained_other_rate.ogg", other)},
            {"chained_missing_page.ogg", breaks_off(facts, "chained_missing_page.ogg", "a gap in the data")},
            {"missing_page.opus", breaks_off(facts, "missing_page.opus", "a gap in the data")},
            {"chained_other_channels.opus", breaks_off(facts, "chained_other_channels.opus", other)},
        });
}

// A chained Ogg Vorbis, Opus or FLAC file whose second link lost its first page, and a chained Ogg
// Vorbis or Opus file whose second link kept its first page alone, a whole third link after it: the
// first link is processed whole, heard as the file it was made of, with one "Warning, " line that
// names the frames read and the bytes after them, which are not processed.
TEST(InputFiles, ChainedOggWhoseLaterLinkLostItsFirstPagesIsProcessedForTheLinkBefore) {
    const veltrosan::testing::TempDir made;
    const Value facts = veltrosan::testing::make_damaged_audio(made.path(), noisy_call(), 16000);
    for (const std::string suffix : {".ogg", ".opus", ".oga"}) {
        Value intact;
        {
            Workspace ws(config_yaml(standin_models()));
            const DamagedRun r = run_damaged(made, "call" + suffix, ws);
            ASSERT_EQ(r.result.status, 0) << suffix << "\n" << r.result.out << r.result.err;
            intact = heard(ws);
            ASSERT_EQ(intact[1][0].size(), 4u) << suffix;  // the four bursts are heard
        }
        std::vector<std::string> files{"chained_second_head_lost" + suffix};
        if (suffix != ".oga") files.push_back("chained_second_head_only" + suffix);
        for (const std::string& file : files) {
            const Value& where = facts.at(file);
            Workspace ws(config_yaml(standin_models()));
            const DamagedRun r = run_damaged(made, file, ws);
            ASSERT_EQ(r.result.status, 0) << file << "\n" << r.result.out << r.result.err;
            const std::string warning =
                "breaks off after " + std::to_string(where.at("frames_before").as_int()) +
                " frames (a chained link whose first pages are lost); the " +
                std::to_string(where.at("bytes_left").as_int()) + " bytes after them are not processed";
            EXPECT_NE(r.result.out.find(audio_warning(r.call, warning)), std::string::npos) << file << "\n"
                                                                                            << r.result.out;
            EXPECT_EQ(r.result.out.find("Warning, audio file"), r.result.out.rfind("Warning, audio file"))
                << file;
            EXPECT_EQ(heard(ws), intact) << file;
        }
    }
}

// FLAC behind an ID3v2 tag, FLAC in Ogg (also behind an ID3v2 tag) and FLAC whose audio does not
// match its MD5 signature are processed as the whole call they hold, with a warning for what a
// header gets wrong or an Ogg stream cut at a page boundary; FLAC with whole frames cut out or
// repeated, Ogg FLAC missing a page, and a tag followed by no STREAMINFO end the run with status 1,
// naming the file.
TEST(InputFiles, TaggedRenumberedAndOggFlacAreProcessedWholeOrRefused) {
    const veltrosan::testing::TempDir made;
    const Value facts = veltrosan::testing::make_damaged_audio(made.path(), noisy_call(), 16000);
    const std::int64_t frames = 8 * 16000;
    const std::string md5 = "decodes to audio whose MD5 signature does not match its STREAMINFO block";

    Value intact;
    {
        Workspace ws(config_yaml(standin_models()));
        const DamagedRun r = run_damaged(made, "call.flac", ws);
        ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.err;
        intact = heard(ws);
        ASSERT_EQ(intact[1][0].size(), 4u);  // the four bursts are heard
    }

    const std::int64_t held = facts.at("cut_at_page.oga").at("frames_before").as_int();
    const std::vector<std::pair<std::string, std::vector<std::string>>> processed{
        {"id3_announces_1000.flac", {decodes_to(frames, 1000)}},
        {"md5_mismatch.flac", {md5}},
        {"call.oga", {}},
        {"id3_call.oga", {}},
        {"announces_1000.oga", {decodes_to(frames, 1000)}},
        {"cut_at_page.oga", {decodes_to(held, frames), md5, ends_without_end_page(held)}},
    };
    for (const auto& [file, warnings] : processed) {
        Workspace ws(config_yaml(standin_models()));
        const DamagedRun r = run_damaged(made, file, ws);
        ASSERT_EQ(r.result.status, 0) << file << "\n" << r.result.out << r.result.err;
        std::size_t at = 0, count = 0;
        while ((at = r.result.out.find("Warning, audio file", at)) != std::string::npos) ++count, ++at;
        EXPECT_EQ(count, warnings.size()) << file << "\n" << r.result.out;
        for (const std::string& text : warnings) {
            EXPECT_NE(r.result.out.find(audio_warning(r.call, text)), std::string::npos) << file << "\n"
                                                                                         << r.result.out;
        }
        const Value result = read_json(ws.dir.file(kResult));
        if (file == "cut_at_page.oga") {
            EXPECT_EQ(result.at("origin").at("durationorig"), Value(static_cast<double>(held) / 16000));
            EXPECT_FALSE(result.at("dialog")[0].as_list().empty());
        } else {
            EXPECT_EQ(heard(ws), intact) << file;
        }
    }

    expect_refused(
        made,
        {
            {"frame_missing.flac", breaks_off(facts, "frame_missing.flac", "a gap in the frame numbers")},
            {"frames_missing_no_total.flac",
             breaks_off(facts, "frames_missing_no_total.flac", "a gap in the frame numbers")},
            {"id3_frames_missing.flac",
             breaks_off(facts, "id3_frames_missing.flac", "a gap in the frame numbers")},
            {"frame_repeated.flac",
             breaks_off(facts, "frame_repeated.flac", "a frame number that goes back")},
            {"missing_page.oga", breaks_off(facts, "missing_page.oga", "a gap in the data")},
            {"id3_streaminfo_cut.flac", ": it has no FLAC stream information"},
        });
}

// A name with a Latin-1 letter, as older recorders and shared folders write them, first or second
// in a folder: both calls are processed, signed and moved. Their results sit beside their inputs'
// names, byte for byte, and hold every text made of a name or of the command line with one U+FFFD
// per byte that is not part of valid UTF-8, so they are JSON and their signatures verify.
TEST(InputFiles, NameThatIsNoUtf8IsProcessedSignedAndMovedWithTheRestOfTheFolder) {
    Workspace ws(config_yaml(standin_models(), kSigningConfig));
    add_signing_keys(ws);
    const std::string latin1 = "L01_A" + std::string("\xE9") + "1234_C5678_2024-01-15";
    const std::string plain = "L02_A1_C2_2024-01-16";
    ws.add_call(latin1 + ".wav", two_speaker_call());
    ws.add_call(plain + ".wav", two_speaker_call());
    std::filesystem::create_directory(ws.dir.file("done\xFF"));

    const ProcessResult r = ws.run({"calls", "out", "-t", "UTC", "-e", "done\xFF", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string warning = "Warning, name of input calls/L01_A\\xe91234_C5678_2024-01-15.wav ";
    const std::size_t at = r.out.find(warning);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Warning, name of input", at + 1), std::string::npos) << r.out;
    EXPECT_EQ(veltrosan::unicode::invalid_utf8_at(r.out), std::string::npos) << r.out;

    EXPECT_EQ(ws.files("calls"), std::vector<std::string>{});
    EXPECT_EQ(ws.files("done\xFF"), (std::vector<std::string>{latin1 + ".wav", plain + ".wav"}));
    const std::string iso = "T00:00:00+00:00_0.bvx";
    ASSERT_EQ(ws.files("out"), (std::vector<std::string>{latin1 + iso, plain + iso}));

    const std::string r1 = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> names_and_texts = {
        {latin1, "L01_A" + r1 + "1234_C5678_2024-01-15"}, {plain, plain}};
    for (const auto& [name, text] : names_and_texts) {
        SCOPED_TRACE(text);
        const Value result = read_json(ws.dir.file("out/" + name + iso));
        const Value checked = veltrosan::tools::readbvx(result, true, ws.dir.file("pub.pem"));
        EXPECT_EQ(checked[0], Value(true));
        EXPECT_EQ(checked[1], Value::list({true}));
        const Value& process = result.at("process")[0];
        EXPECT_NE(process.at("command").as_text().find(" calls out -t UTC -e done" + r1 + " -v 1"),
                  std::string::npos)
            << process.at("command").as_text();
        EXPECT_EQ(result.at("origin").at("filein"), Value("calls/" + text + ".wav"));
        EXPECT_EQ(process.at("filein"), Value("calls/" + text + ".wav"));
        EXPECT_EQ(process.at("fileout"), Value("out/" + text + "T00:00:00+00:00"));
    }
    const Value main = read_json(ws.dir.file("out/" + latin1 + iso)).at("main")[0];
    EXPECT_EQ(main.at("agent"), Value("A" + r1 + "1234"));
    EXPECT_EQ(main.at("line"), Value("L01"));
}
