// Containers whose headers are unusual or damaged, through the brenvoll program: Ogg Vorbis and Opus
// streams side by side, with a Skeleton track or chained under one serial number, data sizes
// smaller than the frames that follow or larger than the file, whole audio behind headers that
// libsndfile misreads or with trailers after it, and headers too damaged to read. None is processed
// shortened, shifted or as one of its channels without a word, and none is refused in a library's
// words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "audio/container_audio.hpp"
#include "audio/flac_frames.hpp"
#include "audio/mp3_frames.hpp"
#include "console/printplus.hpp"
#include "e2e/e2e_helpers.hpp"

using namespace e2e;
using veltrosan::testing::ProcessResult;
using veltrosan::testing::TempDir;

namespace {

const std::string kName = "L01_A1234_C5678_2024-01-15";

// Six turns of tone bursts over quiet noise on the 16-bit grid, so that each channel alone fills
// enough Vorbis and Opus pages for two streams to be interleaved page by page.
Columns noisy_turns() { return with_quiet_noise(turn_taking_call(6), 77); }

struct Processed {
    std::string call;  // the file's path as the program was given it
    ProcessResult result;
    Value record;  // the result, its run-to-run differences masked; null without one
    bool left_nothing = false;
};

// `file` of `made` copied into a workspace's calls under the call's name, with its own extension,
// and processed by the program.
Processed run_file(const TempDir& made, const std::string& file) {
    Workspace ws(config_yaml(standin_models()));
    Processed run{"calls/" + kName + std::filesystem::path(file).extension().string(), {}, Value(), false};
    std::filesystem::copy_file(made.file(file), ws.dir.file(run.call));
    run.result = ws.run({run.call, "out", "-t", "UTC", "-v", "1"});
    if (run.result.status == 0) run.record = masked(read_json(ws.dir.file(kResult)));
    run.left_nothing = ws.files("out").empty();
    return run;
}

// The program printed exactly these "Warning, " lines on the audio file, each `text` after its name.
void expect_warnings(const Processed& run, const std::vector<std::string>& texts, const std::string& file) {
    std::size_t at = 0, count = 0;
    while ((at = run.result.out.find("Warning, audio file", at)) != std::string::npos) ++count, ++at;
    EXPECT_EQ(count, texts.size()) << file << "\n" << run.result.out;
    for (const std::string& text : texts) {
        const std::string line =
            veltrosan::wraptext("Warning, audio file " + run.call + " " + text + "!", 80, "    ", "    ") +
            "\n";
        EXPECT_NE(run.result.out.find(line), std::string::npos) << file << "\n" << run.result.out;
    }
}

double duration(const Processed& run) { return run.record.at("origin").at("durationorig").number(); }

// The frames the call was read as, at the file's own rate.
std::int64_t frames_read(const Processed& run) {
    return std::llround(duration(run) * run.record.at("origin").at("samplerateorig").number());
}

std::size_t turns(const Processed& run) { return run.record.at("dialog")[0].size(); }

// `file` of `dir` is processed as the call `intact` was, each channel's level and every turn, read for the
// "frames" `expected` gives, with the one warning, where they differ, that names what its header
// "announced".
void expect_intact_call(const Processed& intact, const TempDir& dir, const std::string& file,
                        const Value& expected) {
    const Processed run = run_file(dir, file);
    ASSERT_EQ(run.result.status, 0) << file << "\n" << run.result.out << run.result.err;
    const std::int64_t frames = expected.at("frames").as_int(), announced = expected.at("announced").as_int();
    expect_warnings(
        run, announced == frames ? std::vector<std::string>{} : std::vector{decodes_to(frames, announced)},
        file);
    EXPECT_EQ(frames_read(run), frames) << file;
    EXPECT_EQ(run.record.at("call"), intact.record.at("call")) << file;
    EXPECT_EQ(run.record.at("dialog"), intact.record.at("dialog")) << file;
}

// Processes `call` in `ws` with stat() giving it `size` bytes while it holds fewer: a file that another
// process cut, or rewrote in place, right after the program took its size.
ProcessResult run_losing_end(const Workspace& ws, const std::string& call, std::size_t size) {
    return ws.run({call, "out", "-t", "UTC", "-v", "1"},
                  {"LD_PRELOAD=" VELTROSAN_SHRUNK_FILE_STAT,
                   "VELTROSAN_STAT_FILE=" + std::filesystem::path(call).filename().string(),
                   "VELTROSAN_STAT_SIZE=" + std::to_string(size)});
}

}  // namespace

// The agent and the customer as two mono Vorbis or Opus streams multiplexed page by page, also as a
// later link, a stereo stream with another beside it, or an Opus stream with a Vorbis one beside it:
// the program ends with status 1 naming the file and its streams, where it used to process the first
// stream alone as the whole call.
TEST(ContainerInput, OggStreamsSideBySideEndTheRunNamingThem) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    for (const std::string intact_file : {"call.ogg", "call.opus"}) {
        const Processed intact = run_file(made, intact_file);
        ASSERT_EQ(intact.result.status, 0) << intact_file << "\n" << intact.result.out << intact.result.err;
        ASSERT_EQ(turns(intact), 6u) << intact_file;
    }

    for (const std::string file :
         {"two_mono_streams.ogg", "stereo_beside_mono.ogg", "two_mono_streams.opus",
          "stereo_beside_stereo.opus", "opus_beside_vorbis.ogg", "chained_then_two_mono.ogg"}) {
        const std::string streams = veltrosan::testing::streams_described(facts.at(file));
        const Processed run = run_file(made, file);
        EXPECT_EQ(run.result.status, 1) << file << "\n" << run.result.out;
        EXPECT_EQ(run.result.err, "brenvoll: error: cannot read audio file " + run.call +
                                      ": it holds more than one Ogg logical stream at once (" + streams +
                                      "), which is not read as one call\n")
            << file;
        EXPECT_TRUE(run.left_nothing) << file;
    }
}

// A Skeleton track beside the audio stream holds no audio: the call is processed as the file without
// it, without a word.
TEST(ContainerInput, OggVorbisWithASkeletonTrackIsProcessedAsTheCall) {
    const TempDir made;
    veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    const Processed intact = run_file(made, "call.ogg");
    ASSERT_EQ(intact.result.status, 0) << intact.result.out << intact.result.err;
    const Processed run = run_file(made, "skeleton.ogg");
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    expect_warnings(run, {}, "skeleton.ogg");
    EXPECT_EQ(run.record.at("call"), intact.record.at("call"));
    EXPECT_EQ(run.record.at("dialog"), intact.record.at("dialog"));
}

// A file of links that share a serial number is the whole of every link, with a warning naming the
// shared number; a third link under the number the program showed the second as is a link of its
// own, not the second going on.
TEST(ContainerInput, ChainedOggSharingASerialNumberIsProcessedWholeWithAWarning) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    const std::pair<std::string, std::string> cases[] = {
        {"chained_same_serial.ogg", "call.ogg"},
        {"chained_100_100_101.ogg", "call.ogg"},
        {"chained_100_100_101.opus", "call.opus"},
    };
    for (const auto& [file, link] : cases) {
        const Processed intact = run_file(made, link);
        ASSERT_EQ(intact.result.status, 0) << link << "\n" << intact.result.out << intact.result.err;
        const Processed run = run_file(made, file);
        ASSERT_EQ(run.result.status, 0) << file << "\n" << run.result.out << run.result.err;
        const Value& serials = facts.at(file).at("serials");
        expect_warnings(
            run,
            {"holds chained Ogg links that share the serial number " + std::to_string(serials[0].as_int())},
            file);
        EXPECT_EQ(frames_read(run), static_cast<std::int64_t>(serials.size()) * frames_read(intact)) << file;
        EXPECT_EQ(turns(run), serials.size() * turns(intact)) << file;
    }
}

// A data size that a recorder left at 90 % of the frames that follow it: the call is processed for
// what the data size announces, and a warning names both counts, whatever the container and whatever
// the encoding (ADPCM in blocks of many frames too), also where what follows is digital silence.
TEST(ContainerInput, FramesAfterTheDataSizeAreProcessedForItWithAWarning) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    for (const std::string file :
         {"data_size_90.wav", "data_size_90.aiff", "data_size_90.au", "data_size_90.caf", "data_size_90.w64",
          "data_size_90_ima.wav", "data_size_90_ms.wav", "data_size_50_then_silence.wav"}) {
        const Value& expected = facts.at(file);
        const Processed run = run_file(made, file);
        ASSERT_EQ(run.result.status, 0) << file << "\n" << run.result.out << run.result.err;
        expect_warnings(
            run,
            {"announces " + std::to_string(expected.at("announced").as_int()) +
             " frames in its data size with " + std::to_string(expected.at("following").as_int()) +
             " more after them outside any chunk, which are not processed"},
            file);
        EXPECT_EQ(duration(run), static_cast<double>(expected.at("frames").as_int()) / 16000) << file;
    }
}

// An AU or Wave64 file, or a WAV or AIFC file of ADPCM cut inside a block, cut short is processed for
// the frames it holds, with the warning that names them and the frames its data size announces.
TEST(ContainerInput, FilesCutShortAreProcessedForWhatTheyHoldWithAWarning) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    for (const std::string file : {"cut.au", "cut.w64", "cut_ima.wav", "cut_ms.wav", "cut_ima.aiff"}) {
        const std::int64_t frames = facts.at(file).at("frames").as_int();
        const Processed run = run_file(made, file);
        ASSERT_EQ(run.result.status, 0) << file << "\n" << run.result.out << run.result.err;
        expect_warnings(run, {decodes_to(frames, facts.at(file).at("announced").as_int())}, file);
        EXPECT_EQ(duration(run), static_cast<double>(frames) / 16000) << file;
    }
}

// A second data chunk after the one read is not processed without a word: the call is processed for
// the first, and a warning names what the second holds.
TEST(ContainerInput, ASecondDataChunkIsNamedInAWarning) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    const std::string file = "second_data.wav";
    const Value& expected = facts.at(file);
    const Processed run = run_file(made, file);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    expect_warnings(run,
                    {"holds another data chunk of " + std::to_string(expected.at("second").as_int()) +
                     " frames after its audio data, which is not processed"},
                    file);
    EXPECT_EQ(duration(run), static_cast<double>(expected.at("frames").as_int()) / 16000);
}

// A data size of 0 with every frame after it announces no frames at all: the run is refused, and the
// warning that names the frames after the data size comes first, so the refusal is explained.
TEST(ContainerInput, WavWhoseDataSizeAnnouncesNoFrameIsRefusedAfterTheWarningThatExplainsIt) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    const std::string file = "data_size_0.wav";
    const Processed run = run_file(made, file);
    EXPECT_EQ(run.result.status, 1) << run.result.out;
    expect_warnings(run,
                    {"announces 0 frames in its data size with " +
                     std::to_string(facts.at(file).at("following").as_int()) +
                     " more after them outside any chunk, which are not processed"},
                    file);
    EXPECT_EQ(run.result.err, "brenvoll: error: audio file " + run.call + " holds no sample frames\n");
    EXPECT_TRUE(run.left_nothing);
}

// Whole audio behind a header that libsndfile misreads or that is unusual, or followed by a tag or
// padding, is processed as the intact file, with a warning for what is unusual and none for what is
// usual; the count a block align gives is never taken for the frames. ffmpeg's float Wave64 (an
// extensible fmt chunk of the IEEE-float subformat, 32 and 64 bits) is the intact call, and so is a
// Wave64 file whose fmt size of 0 and data size of all ones are both damaged, with a warning for each.
// A WAV file without a fmt chunk is refused for that.
TEST(ContainerInput, WholeAudioBehindUnusualHeadersIsProcessedAsTheIntactCall) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    const std::int64_t frames = facts.at("block_align_2.wav").at("frames").as_int();
    const Value& twice_damaged = facts.at("fmt_size_0_data_ffffffffffffffff.w64");
    struct Case {
        std::string file, intact;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"block_align_2.wav",
         "call.wav",
         {"has a block align of 2 bytes where its 2 channels of 16 bits take 4"}},
        {"fmt_after_data.wav", "call.wav", {"has its fmt chunk after its data chunk"}},
        {"id3_sizes_ffffffff.wav", "call.wav", {}},
        {"ds64_data_0_rf64.wav",
         "call_rf64.wav",
         {"has a data size of 0 in its ds64 chunk and of " + std::to_string(4 * frames) +
          " bytes in its data chunk, which is read"}},
        {"ds64_sizes_ones_rf64.wav", "call_rf64.wav", {}},
        {"data_size_unknown.caf", "call.caf", {}},
        {"list_after_data.w64", "call.w64", {}},
        {"id3v1.wav", "call.wav", {}},
        {"apev2.wav", "call.wav", {}},
        {"zero_padded.wav", "call.wav", {}},
        {"float_32.w64", "call.wav", {}},
        {"float_64.w64", "call.wav", {}},
        {"fmt_size_0_data_ffffffffffffffff.w64",
         "call.w64",
         {decodes_to(frames, twice_damaged.at("announced").as_int()),
          "has a fmt chunk whose size of 0 bytes leads to no chunk after it: it is read as " +
              std::to_string(twice_damaged.at("read_as").as_int()) + " bytes long, up to the next chunk"}},
    };
    for (const Case& c : cases) {
        const Processed intact = run_file(made, c.intact);
        ASSERT_EQ(intact.result.status, 0) << c.intact << "\n" << intact.result.out << intact.result.err;
        const Processed run = run_file(made, c.file);
        ASSERT_EQ(run.result.status, 0) << c.file << "\n" << run.result.out << run.result.err;
        expect_warnings(run, c.warnings, c.file);
        EXPECT_EQ(run.record.at("call"), intact.record.at("call")) << c.file;
        EXPECT_EQ(run.record.at("dialog"), intact.record.at("dialog")) << c.file;
        EXPECT_EQ(duration(run), static_cast<double>(frames) / 16000) << c.file;
    }

    const Processed run = run_file(made, "no_fmt.wav");
    EXPECT_EQ(run.result.status, 1) << run.result.out;
    EXPECT_EQ(run.result.err, "brenvoll: error: cannot read audio file " + run.call +
                                  ": it has a data chunk but no fmt chunk\n");
    EXPECT_TRUE(run.left_nothing);
}

// A header too damaged to read ends the run naming what is wrong with the file, never the state of
// the library that reads it.
TEST(ContainerInput, DamagedHeadersEndTheRunNamingWhatIsWrong) {
    const TempDir made;
    veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    for (const auto& [file, reason] : veltrosan::testing::damaged_headers()) {
        const Processed run = run_file(made, file);
        EXPECT_EQ(run.result.status, 1) << file << "\n" << run.result.out;
        EXPECT_EQ(run.result.err,
                  "brenvoll: error: cannot read audio file " + run.call + ": " + reason + "\n");
        EXPECT_TRUE(run.left_nothing) << file;
    }
}

// A studio writer's WAV file whose iXML chunk, its markup full of the word "metadata", has a size of 0
// or twice its own is processed as the intact call, with the warning that names that chunk; a WAV
// header followed by zero bytes where its data chunk should be ends the run at once naming them; an
// AIFF file of the sizes sox leaves on a pipe is processed whole without a word.
TEST(ContainerInput, DamagedChunkSizesZeroBytesAndPipedSizesAreProcessedOrRefusedAsTheyAre) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_chunked_audio(made.path(), noisy_turns(), 16000);
    const Processed intact = run_file(made, "call.wav");
    ASSERT_EQ(intact.result.status, 0) << intact.result.out << intact.result.err;
    const auto ixml = [](const char* size, const char* read_as) {
        return "has a iXML chunk whose size of " + std::string(size) +
               " bytes leads to no chunk after it: it is read as " + read_as +
               " bytes long, up to the next chunk";
    };
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"studio_iXML_zero.wav", {ixml("0", "246")}},
        {"studio_iXML_times_2.wav", {ixml("492", "246")}},
        {"piped_sox.aiff", {}},
    };
    for (const auto& [file, warnings] : cases) {
        const Processed run = run_file(made, file);
        ASSERT_EQ(run.result.status, 0) << file << "\n" << run.result.out << run.result.err;
        expect_warnings(run, warnings, file);
        EXPECT_EQ(run.record.at("dialog"), intact.record.at("dialog")) << file;
        EXPECT_EQ(frames_read(run), facts.at("frames").as_int()) << file;
    }

    const Processed zeros = run_file(made, "zeros.wav");
    EXPECT_EQ(zeros.result.status, 1) << zeros.result.out;
    EXPECT_EQ(zeros.result.err, "brenvoll: error: cannot read audio file " + zeros.call +
                                    ": its fmt chunk is followed by zero bytes where a chunk should begin\n");
    EXPECT_TRUE(zeros.left_nothing);
}

// A chunk's size that leads onto the word "data" in the iXML chunk's text ends the run naming that
// size, rather than processing text, chunks and audio out of frame as the call. A writer's pipe mark
// in the data size beside a true RIFF, FORM, ds64 RIFF or riff size, with a chunk after the audio or
// without, is a damaged size: the call is processed to where the chunk after its audio begins, with
// the warning that names what the header announces against what was read where they differ (in AIFF the
// COMM count stands).
TEST(ContainerInput, SizesLeadingOntoTextAndPipeMarksBesideKnownSizesAreNamed) {
    const TempDir made, container;
    const Value facts = veltrosan::testing::make_chunked_audio(made.path(), noisy_turns(), 16000);
    const Value more = veltrosan::testing::make_container_audio(container.path(), noisy_turns(), 16000);
    const Processed onto_text = run_file(made, "studio_fmt_to_847.wav");
    EXPECT_EQ(onto_text.result.status, 1) << onto_text.result.out;
    EXPECT_EQ(
        onto_text.result.err,
        "brenvoll: error: cannot read audio file " + onto_text.call +
            ": its fmt chunk's size of 791 bytes leads to a data chunk whose size of 1819239968 bytes runs "
            "past the end of the file and of its RIFF chunk\n");
    EXPECT_TRUE(onto_text.left_nothing);

    const Processed intact = run_file(made, "call.wav");
    ASSERT_EQ(intact.result.status, 0) << intact.result.out << intact.result.err;
    for (const auto& [dir, file, made_facts] : {std::tuple{&made, "studio_data_ffffffff.wav", &facts},
                                                {&made, "studio_data_7ffff000.wav", &facts},
                                                {&made, "ssnd_size_sox.aiff", &facts},
                                                {&container, "ds64_data_ones_rf64.wav", &more},
                                                {&container, "ds64_data_ones_list_rf64.wav", &more},
                                                {&container, "data_size_ffffffffffffffff_list.w64", &more}}) {
        expect_intact_call(intact, *dir, file, made_facts->at(file));
    }
}

// sox's Wave64 written to a pipe, in 16 and 24 bits, begins and ends its data with a copy of its
// header: the call between them is processed as the intact call, each channel's level and every turn
// the same, with the one warning on its data size. So is it in µ-law, float and IMA ADPCM, whose copies
// differ from the header in their fact counts (and ADPCM's in sizes of libsndfile's own), also with an
// ID3v1 tag or zero bytes after the last copy: each is the same call as written to a file.
TEST(ContainerInput, SoxWave64WrittenToAPipeIsProcessedAsTheIntactCall) {
    const TempDir made;
    const Value facts = veltrosan::testing::make_chunked_audio(made.path(), noisy_turns(), 16000);
    const std::string copies =
        "its audio is read between the copies of its header that begin and end its data";
    const std::string size_23 =
        "has a data size of 23 bytes, less than its data chunk's own header: " + copies;
    const struct {
        std::string file, intact, warning;
    } cases[] = {
        {"piped_sox_16.w64", "call.wav", size_23},
        {"piped_sox_24.w64", "call.wav", size_23},
        {"piped_sox_ulaw.w64", "call_ulaw.w64", size_23},
        {"piped_sox_ulaw_tagged.w64", "call_ulaw.w64", size_23},
        {"piped_sox_float.w64", "call_float.w64", size_23},
        {"piped_sox_ima_padded.w64", "call_ima.w64",
         "has a data size of 9223372036854765831 bytes beside a copy of its header at the beginning of its "
         "data, as a writer to a pipe leaves them: " +
             copies},
    };
    std::map<std::string, Processed> written_runs;  // each file as written, processed once
    for (const auto& [file, written, warning] : cases) {
        if (!written_runs.contains(written)) written_runs.emplace(written, run_file(made, written));
        const Processed& intact = written_runs.at(written);
        ASSERT_EQ(intact.result.status, 0) << written << "\n" << intact.result.out << intact.result.err;
        const Processed sox = run_file(made, file);
        ASSERT_EQ(sox.result.status, 0) << file << "\n" << sox.result.out << sox.result.err;
        expect_warnings(sox, {warning}, file);
        EXPECT_EQ(frames_read(sox), frames_read(intact)) << file;
        EXPECT_EQ(sox.record.at("call"), intact.record.at("call")) << file;
        EXPECT_EQ(sox.record.at("dialog"), intact.record.at("dialog")) << file;
    }
    EXPECT_EQ(frames_read(written_runs.at("call.wav")), facts.at("frames").as_int());
}

// A WAV, AIFF or Wave64 file whose data chunk is its last, its RIFF, FORM or riff size true and its
// data size twice what it holds, is processed as the intact call. So is one whose data size runs on over
// what follows the audio: a chunk after it (WAV, AIFF, Wave64, a studio WAV), an ID3v1 tag after the
// container, or the levl chunk that ffmpeg's RF64 with peaks counts in its data size; those bytes are
// never processed as the call's end. Where the size announces more frames than were read, a warning says
// so.
TEST(ContainerInput, ADataSizePastTheEndOrOverWhatFollowsTheAudioIsProcessedAsTheIntactCall) {
    const TempDir made, chunked;
    const Value facts = veltrosan::testing::make_container_audio(made.path(), noisy_turns(), 16000);
    const Value more = veltrosan::testing::make_chunked_audio(chunked.path(), noisy_turns(), 16000);
    const Processed intact = run_file(made, "call.wav");
    ASSERT_EQ(intact.result.status, 0) << intact.result.out << intact.result.err;
    for (const auto& [dir, file, made_facts] : {std::tuple{&made, "data_past_end_x2.wav", &facts},
                                                {&made, "data_past_end_x2.aiff", &facts},
                                                {&made, "data_past_end_x2.w64", &facts},
                                                {&made, "chunk_after_x2.wav", &facts},
                                                {&made, "chunk_after_4.aiff", &facts},
                                                {&made, "chunk_after_1000.w64", &facts},
                                                {&made, "tag_after_4.wav", &facts},
                                                {&made, "tag_after_x2.aiff", &facts},
                                                {&made, "peaks_rf64.wav", &facts},
                                                {&chunked, "studio_data_over_1000.wav", &more}}) {
        expect_intact_call(intact, *dir, file, made_facts->at(file));
    }
}

// A file that holds fewer bytes than its size when the program took it (cut, or rewritten in place
// by a copier or a recorder, while the run reads it) is processed for what it holds with a warning,
// or refused in the program's words: never a signal, and never a call changed without a word. The
// studio WAV and an AIFF file, each with a chunk after its audio, and an IMA ADPCM WAV file end inside
// the first stretch of the file the program reads, at the edge of one and of two stretches, half way
// and 50 bytes short of their end; processed without a word, they are the intact call, each
// channel's level and every turn.
TEST(ContainerInput, AFileThatLosesItsEndWhileItIsReadEndsWithAWordOrARefusal) {
    const TempDir made;
    veltrosan::testing::make_chunked_audio(made.path(), noisy_turns(), 16000);
    for (const std::string file : {"studio.wav", "id3_after.aiff", "call_ima.wav"}) {
        const Processed intact = run_file(made, file);
        ASSERT_EQ(intact.result.status, 0) << file << "\n" << intact.result.out << intact.result.err;
        const std::string whole = made.read(file);
        for (const std::size_t held :
             {std::size_t{2000}, std::size_t{4096}, std::size_t{8192}, whole.size() / 2, whole.size() - 50}) {
            const std::string name = std::to_string(held) + "_" + file;
            Workspace ws(config_yaml(standin_models()));
            const std::string call = "calls/" + kName + std::filesystem::path(file).extension().string();
            ws.dir.write(call, whole.substr(0, held));
            const ProcessResult result = run_losing_end(ws, call, whole.size());
            if (result.status != 0) {
                EXPECT_EQ(result.status, 1) << name << "\n" << result.out << result.err;
                EXPECT_TRUE(
                    result.err.starts_with("brenvoll: error: cannot read audio file " + call + ": ") ||
                    result.err.starts_with("brenvoll: error: audio file " + call + " "))
                    << name << "\n"
                    << result.err;
            } else if (result.out.find("Warning, audio file " + call) == std::string::npos) {
                const Value record = masked(read_json(ws.dir.file(kResult)));
                EXPECT_EQ(record.at("call"), intact.record.at("call")) << name;
                EXPECT_EQ(record.at("dialog"), intact.record.at("dialog")) << name;
            }
        }
    }
}

// A stream whose audio announces no size, cut while the program reads it where a frame, a page or a
// link ends as well as inside one: ffmpeg's WAV and RF64 written to a pipe, RF64 whose ds64 sizes
// are all ones, chained Ogg Vorbis and Opus cut where their first link ends, FLAC without a total (as
// flac writes it to a pipe) and MP3 without an info frame. A cut where the audio breaks leaves it
// looking whole: only the size the file had when it was opened tells. Each cut file is processed
// with a "Warning, " line that names where it ended and that size, or ends the run with status 1
// saying that it changed while it was read; whole, none gets a word.
TEST(ContainerInput, AStreamOfNoAnnouncedSizeThatLosesItsEndWhileItIsReadIsNamedAsCut) {
    const TempDir chunked, containers;
    const Value facts = veltrosan::testing::make_chunked_audio(chunked.path(), noisy_turns(), 16000);
    veltrosan::testing::make_container_audio(containers.path(), noisy_turns(), 16000);
    veltrosan::testing::FlacParts flac = veltrosan::testing::encode_flac(noisy_turns(), 16000, 4096);
    veltrosan::testing::set_flac_total(flac.head, 0);
    veltrosan::testing::clear_flac_md5(flac.head);
    const veltrosan::testing::Mp3Parts mp3 = veltrosan::testing::encode_mp3(noisy_turns(), 16000, 48, false);

    struct Losing {
        std::string file;  // its name, for its extension
        std::string whole;
        std::size_t boundary;  // where a frame, a page or a link ends
        std::size_t inside;    // inside a frame or a page
    };
    std::vector<Losing> cases;
    for (const std::string file : {"piped_ffmpeg_list.wav", "piped_ffmpeg_rf64.wav"}) {
        const std::string whole = chunked.read(file);
        const auto half = static_cast<std::size_t>(facts.at(file).at("frames").as_int() / 2);
        cases.push_back({file, whole, whole.size() - 4 * half, whole.size() - 50});
    }
    const std::string ones = containers.read("ds64_sizes_ones_rf64.wav");
    cases.push_back({"ds64_sizes_ones_rf64.wav", ones, ones.size() - 4000, ones.size() - 50});
    for (const std::string link : {"call.ogg", "call.opus"}) {
        const std::string file = "chained_100_101" + std::filesystem::path(link).extension().string();
        const std::string whole = containers.read(file);
        cases.push_back({file, whole, containers.read(link).size(), whole.size() - 50});
    }
    const std::size_t flac_half = flac.stream(0, flac.frames.size() / 2).size();
    cases.push_back({"unknown_length.flac", flac.stream(), flac_half, flac_half + 1});
    const std::size_t mp3_half = mp3.stream(0, mp3.frames.size() / 2).size();
    cases.push_back({"without_info_frame.mp3", mp3.stream(), mp3_half, mp3_half + 1});

    for (const Losing& losing : cases) {
        const std::string call = "calls/" + kName + std::filesystem::path(losing.file).extension().string();
        for (const std::size_t held : {losing.whole.size(), losing.boundary, losing.inside}) {
            const std::string name = std::to_string(held) + "_" + losing.file;
            Workspace ws(config_yaml(standin_models()));
            ws.dir.write(call, losing.whole.substr(0, held));
            const ProcessResult result = run_losing_end(ws, call, losing.whole.size());
            if (held == losing.whole.size()) {
                EXPECT_EQ(result.status, 0) << name << "\n" << result.out << result.err;
                EXPECT_EQ(result.out.find("Warning, audio file"), std::string::npos) << name << "\n"
                                                                                     << result.out;
                continue;
            }
            if (result.status != 0) {
                EXPECT_EQ(result.status, 1) << name << "\n" << result.out << result.err;
                EXPECT_EQ(result.err, "brenvoll: error: cannot read audio file " + call +
                                          ": it changed while it was read\n")
                    << name;
                continue;
            }
            // The console wraps a warning at a space and goes on indented.
            std::string out;
            for (std::size_t at = 0; at < result.out.size();) {
                const bool wrapped = result.out.compare(at, 5, "\n    ") == 0;
                out += wrapped ? ' ' : result.out[at];
                at += wrapped ? 5 : 1;
            }
            const std::string before = "Warning, audio file " + call + " ends after ";
            const std::string after = " frames at byte " + std::to_string(held) + " of the " +
                                      std::to_string(losing.whole.size()) +
                                      " bytes it held when it was opened: it was cut while it was read!";
            const std::size_t begins = out.find(before), ends = out.find(after, begins);
            if (begins == std::string::npos || ends == std::string::npos) {
                ADD_FAILURE() << name << " is processed without naming its cut\n" << result.out;
                continue;
            }
            const std::string frames = out.substr(begins + before.size(), ends - begins - before.size());
            EXPECT_FALSE(frames.empty()) << name << "\n" << result.out;
            EXPECT_EQ(frames.find_first_not_of("0123456789"), std::string::npos) << name << "\n"
                                                                                 << result.out;
        }
    }
}
