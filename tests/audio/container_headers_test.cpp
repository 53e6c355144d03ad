// Containers whose headers are unusual or damaged while their audio is whole or cut short: Ogg
// Vorbis and Opus streams side by side, with a Skeleton track or chained under one serial number,
// WAV, RF64, AIFF, AU, CAF and Wave64 sizes that announce fewer frames than follow, more than the
// file holds, or none, or that libsndfile misreads; trailers after the audio; headers too damaged to
// read, refused for what is wrong with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audioio.hpp"
#include "audio/container_audio.hpp"
#include "audio/timed_reading.hpp"
#include "support/cputime.hpp"

using veltrosan::Value;
using veltrosan::audio::AudioReader;
using veltrosan::testing::make_chunked_audio;
using veltrosan::testing::make_container_audio;
using veltrosan::testing::TempDir;

namespace {

using Columns = std::vector<std::vector<float>>;

// Three seconds at 16 kHz, a tone in noise on each channel, on the 16-bit grid: enough Vorbis pages
// for streams to be interleaved page by page.
Columns noisy_call() { return veltrosan::testing::tone_in_noise(3, 0.1, 4242); }

Columns first_frames(Columns columns, std::int64_t frames) {
    for (auto& column : columns) column.resize(static_cast<std::size_t>(frames));
    return columns;
}

// The warning for whole frames after a data size, with the counts the script found.
std::string frames_after_data(const Value& facts) {
    return "announces " + std::to_string(facts.at("announced").as_int()) + " frames in its data size with " +
           std::to_string(facts.at("following").as_int()) +
           " more after them outside any chunk, which are not processed";
}

// `name` read as the script says a reader must find it: its frames and its count, the first of the
// call's frames, and `warnings`.
void expect_read_as(const TempDir& dir, const std::string& name, const Value& facts, const Columns& call,
                    const std::vector<std::string>& warnings) {
    const Value& expected = facts.at(name);
    const std::int64_t frames = expected.at("frames").as_int();
    const AudioReader reader(dir.file(name));
    EXPECT_EQ(reader.frames(), frames) << name;
    EXPECT_EQ(reader.announced_frames(), expected.at("announced").as_int()) << name;
    EXPECT_EQ(reader.columns(), first_frames(call, frames)) << name;
    EXPECT_EQ(reader.warnings(), warnings) << name;
}

// Whether `name`, a copy of a call with the size of its `chunk` damaged, is read: as the call itself,
// with at most one warning, which names that chunk; else it is refused in the reader's words, never in
// libsndfile's, or holds no frame, which the program refuses.
bool read_as_the_call_or_refused(const TempDir& dir, const std::string& name, const std::string& chunk,
                                 const Columns& call) {
    const std::string path = dir.file(name);
    try {
        const AudioReader reader(path);
        if (reader.frames() == 0) return false;
        EXPECT_EQ(reader.columns(), call) << name;
        EXPECT_LE(reader.warnings().size(), 1u) << name;
        for (const std::string& warning : reader.warnings()) {
            EXPECT_NE(warning.find("a " + chunk + " chunk whose size of "), std::string::npos)
                << name << ": " << warning;
        }
        return true;
    } catch (const std::runtime_error& e) {
        const std::string refusal = e.what();
        EXPECT_TRUE(refusal.starts_with("cannot read audio file " + path + ": it"))
            << name << ": " << refusal;
        for (const char* words : {"Error in", "chunk marker", "Bad '", "Format not recognised"}) {
            EXPECT_EQ(refusal.find(words), std::string::npos) << name << ": " << refusal;
        }
        return false;
    }
}

std::string refusal_of(const std::string& path) {
    try {
        const AudioReader reader(path);
        return "read: " + std::to_string(reader.frames()) + " frames in " +
               std::to_string(reader.channels()) + " channel(s)";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

}  // namespace

// A codec library reads the first stream of a file and drops any other beside it: the agent and the
// customer as two mono streams, a stereo stream with another beside it, a stream that begins while
// the first goes on, streams of two codecs and a stream of a codec no reader knows, which may be
// audio, are refused, naming the streams, whichever codec comes first, rather than read as one of
// them; so are streams side by side in a later link, also where the header pages of the one begun
// second come first.
TEST(OggStreams, StreamsSideBySideAreRefusedNamingThem) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    for (const char* name : {"two_mono_streams.ogg", "stereo_beside_mono.ogg", "stream_begins_inside.ogg",
                             "two_mono_streams.opus", "stereo_beside_stereo.opus", "opus_beside_vorbis.ogg",
                             "unknown_beside_vorbis.ogg", "chained_then_two_mono.ogg"}) {
        const std::string described = veltrosan::testing::streams_described(facts.at(name));
        EXPECT_EQ(refusal_of(dir.file(name)), "cannot read audio file " + dir.file(name) +
                                                  ": it holds more than one Ogg logical stream at once (" +
                                                  described + "), which is not read as one call");
    }
}

// A Skeleton track or a Kate text stream beside the audio stream holds no audio: the audio is read
// whole, as the file without it.
TEST(OggStreams, StreamsOfAnotherKindBesideTheAudioArePassedOver) {
    const TempDir dir;
    make_container_audio(dir.path(), noisy_call(), 16000);
    const AudioReader plain(dir.file("call.ogg"));
    for (const char* name : {"skeleton.ogg", "kate_beside_vorbis.ogg"}) {
        try {
            const AudioReader reader(dir.file(name));
            EXPECT_EQ(reader.channels(), 2u) << name;
            EXPECT_EQ(reader.columns(), plain.columns()) << name;
            EXPECT_TRUE(reader.warnings().empty()) << name;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << name << " was refused: " << e.what();
        }
    }
}

// Audio of a codec none of the program's libraries reads is refused for what it is.
TEST(OggStreams, AudioOfACodecNotReadIsRefusedForWhatItIs) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    EXPECT_EQ(refusal_of(dir.file("speex.ogg")),
              "cannot read audio file " + dir.file("speex.ogg") +
                  ": its Ogg logical stream is of a codec that is not read (" +
                  veltrosan::testing::streams_described(facts.at("speex.ogg")) + ")");
}

// A page damaged beyond its checksum is lost, which leaves a gap in the page numbers of its stream;
// libopusfile passes over a gap among the first pages without a word. Whichever page of a Vorbis or
// Opus stream is lost, the first with audio or one in the middle, the frames after it cannot be
// placed in time and the file is refused.
TEST(OggStreams, APageLostToDamageIsABreakWhereverItLies) {
    const TempDir dir;
    make_container_audio(dir.path(), noisy_call(), 16000);
    for (const std::string name : {"call.ogg", "call.opus"}) {
        const std::string bytes = dir.read(name);
        // Where each page begins, and whether it holds audio (a granule position above 0).
        std::vector<std::pair<std::size_t, bool>> pages;
        for (std::size_t at = bytes.find("OggS"); at != std::string::npos; at = bytes.find("OggS", at + 1)) {
            std::int64_t granule = 0;
            for (int i = 7; i >= 0; --i)
                granule = granule << 8 | static_cast<unsigned char>(bytes[at + 6 + i]);
            pages.emplace_back(at, granule > 0);
        }
        const auto first_audio = std::ranges::find(pages, true, &std::pair<std::size_t, bool>::second);
        ASSERT_NE(first_audio, pages.end()) << name;
        for (const std::size_t page : {first_audio->first, pages[pages.size() / 2].first}) {
            std::string damaged = bytes;
            damaged[page + 60] = static_cast<char>(damaged[page + 60] ^ 0x10);
            const std::string file = "damaged_at_" + std::to_string(page) + "_" + name;
            dir.write(file, damaged);
            const std::string refusal = refusal_of(dir.file(file));
            EXPECT_TRUE(refusal.starts_with("audio file " + dir.file(file) + " breaks off after "))
                << refusal;
            EXPECT_NE(refusal.find(" frames (a gap in the data) with "), std::string::npos) << refusal;
        }
    }
}

// Links one after the other are one call even where a link takes the serial number of the link
// before, which the Ogg format asks to be unique: every frame of every link is read, with a warning
// that names the shared number, also where a third link takes the number the second was shown as.
TEST(OggStreams, ChainedLinksSharingASerialNumberAreReadWholeWithAWarning) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    const std::pair<const char*, const char*> cases[] = {
        {"chained_same_serial.ogg", "call.ogg"},
        {"chained_100_100_101.ogg", "call.ogg"},
        {"chained_100_100_101.opus", "call.opus"},
    };
    for (const auto& [name, link] : cases) {
        const Value& serials = facts.at(name).at("serials");
        const Columns once = AudioReader(dir.file(link)).columns();
        Columns whole(once.size());
        for (std::size_t i = 0; i < serials.size(); ++i) {
            for (std::size_t c = 0; c < once.size(); ++c) {
                whole[c].insert(whole[c].end(), once[c].begin(), once[c].end());
            }
        }
        try {
            const AudioReader reader(dir.file(name));
            EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(whole[0].size())) << name;
            EXPECT_EQ(reader.columns(), whole) << name;
            EXPECT_EQ(reader.column(1), whole[1]) << name;
            EXPECT_EQ(reader.warnings(),
                      std::vector<std::string>{"holds chained Ogg links that share the serial number " +
                                               std::to_string(serials[0].as_int())})
                << name;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << name << " was refused: " << e.what();
        }
    }
}

// A recorder that rewrites its header now and then and stops between two rewrites leaves a data size
// smaller than the frames that follow: what the data size announces is read, and a warning names both
// counts, in every container, also where the frames after it are digital silence, more of it than a
// writer pads with. A chunk after the data chunk is no such frames.
TEST(ContainerSizes, FramesAfterADataSizeAreNamedInAWarning) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    for (const char* name :
         {"data_size_90.wav", "data_size_90_rifx.wav", "data_size_90_rf64.wav", "data_size_90.aiff",
          "data_size_90.au", "data_size_90.caf", "data_size_90.w64", "data_size_50_then_silence.wav"}) {
        const std::int64_t frames = facts.at(name).at("frames").as_int();
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.frames(), frames) << name;
        EXPECT_EQ(reader.announced_frames(), frames) << name;
        EXPECT_EQ(reader.columns(), first_frames(call, frames)) << name;
        EXPECT_EQ(reader.warnings(), std::vector<std::string>{frames_after_data(facts.at(name))}) << name;
    }
    const AudioReader listed(dir.file("data_then_list.wav"));
    EXPECT_EQ(listed.columns(), call);
    EXPECT_TRUE(listed.warnings().empty());
}

// Whole audio behind a header that libsndfile fails to parse or that is unusual: a block align that
// disagrees with the channels and sample size (the frames are read by the latter, and counted so), a
// fmt chunk after the data chunk, an ID3v2 tag ahead of a WAV of unwritten sizes or of an RF64 file,
// an RF64 data size of 0 in ds64 beside the size in the data chunk, ds64 RIFF and data sizes of all
// ones (unknown sizes, which announce nothing), a CAF data size of -1 (unknown length), a chunk after a
// Wave64 file's data (which libsndfile took for frames), Wave64 data sizes that writers leave on a pipe (the
// largest signed number, and one below the chunk's own header, which is named), and an ID3v1 tag, an APEv2
// tag or zero bytes appended to a WAV file. Each is read whole, as the intact file; a CAF, AU or Wave64 file
// cut short, also in the middle of a frame, for its whole frames, announcing its data size. What is
// unusual comes as a warning.
TEST(ContainerSizes, WholeAudioBehindUnusualHeadersIsReadWhole) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    ASSERT_EQ(AudioReader(dir.file("call.caf")).columns(), call);
    const std::string ds64_size = std::to_string(facts.at("ds64_data_0_rf64.wav").at("size").as_int());
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"block_align_2.wav", {"has a block align of 2 bytes where its 2 channels of 16 bits take 4"}},
        {"fmt_after_data.wav", {"has its fmt chunk after its data chunk"}},
        {"id3_sizes_ffffffff.wav", {}},
        {"id3_rf64.wav", {}},
        {"ds64_data_0_rf64.wav",
         {"has a data size of 0 in its ds64 chunk and of " + ds64_size +
          " bytes in its data chunk, which is read"}},
        {"ds64_sizes_ones_rf64.wav", {}},
        {"data_size_unknown.caf", {}},
        {"cut.caf", {}},
        {"cut_mid_frame.caf", {}},
        {"cut.au", {}},
        {"cut.w64", {}},
        {"list_after_data.w64", {}},
        {"piped_ffmpeg.w64", {}},
        {"piped_sox.w64",
         {"has a data size of 23 bytes, less than its data chunk's own header: its audio is read to the end "
          "of "
          "the file"}},
        {"id3v1.wav", {}},
        {"apev2.wav", {}},
        {"zero_padded.wav", {}},
        {"piped_id3v1.wav", {}},
        {"float_32.w64", {}},
        {"float_64.w64", {}},
        {"float_extensible.wav", {}},
    };
    for (const auto& [name, warnings] : cases) {
        const Value& expected = facts.at(name);
        const std::int64_t frames = expected.at("frames").as_int();
        try {
            const AudioReader reader(dir.file(name));
            EXPECT_EQ(reader.sample_rate(), 16000) << name;
            EXPECT_EQ(reader.frames(), frames) << name;
            EXPECT_EQ(reader.announced_frames(), expected.at("announced").as_int()) << name;
            EXPECT_EQ(reader.columns(), first_frames(call, frames)) << name;
            EXPECT_EQ(reader.column(1), first_frames(call, frames)[1]) << name;
            EXPECT_EQ(reader.warnings(), warnings) << name;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << name << " was refused: " << e.what();
        }
    }
}

// libsndfile says "No 'data' chunk marker" of a WAV file whose data chunk has no fmt chunk.
TEST(ContainerSizes, WavWithoutAFmtChunkIsRefusedForThat) {
    const TempDir dir;
    make_container_audio(dir.path(), noisy_call(), 16000);
    EXPECT_EQ(refusal_of(dir.file("no_fmt.wav")),
              "cannot read audio file " + dir.file("no_fmt.wav") + ": it has a data chunk but no fmt chunk");
}

// A header too damaged to read is refused for what is wrong with it, in the reader's words, before
// libsndfile is asked or where libsndfile's own words would name its parser's state.
TEST(ContainerSizes, DamagedHeadersAreRefusedForWhatIsWrongWithThem) {
    const TempDir dir;
    make_container_audio(dir.path(), noisy_call(), 16000);
    for (const auto& [file, reason] : veltrosan::testing::damaged_headers()) {
        EXPECT_EQ(refusal_of(dir.file(file)), "cannot read audio file " + dir.file(file) + ": " + reason);
    }
}

// Audio compressed in blocks of many frames (IMA and Microsoft ADPCM, GSM 6.10 in WAVE, IMA ADPCM in
// AIFC) is measured in whole blocks: a file cut short announces the frames of its data size and
// reads the whole blocks it holds, and a data size short of the blocks that follow is named, as
// for every other encoding.
TEST(ContainerSizes, AudioInBlocksCutShortOrAfterItsDataSizeIsNamed) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    for (const std::string kind : {"ima.wav", "ms.wav", "gsm.wav", "ima.aiff"}) {
        const AudioReader whole(dir.file("call_" + kind));
        const Columns call = whole.columns();
        EXPECT_EQ(whole.announced_frames(), whole.frames()) << kind;
        EXPECT_TRUE(whole.warnings().empty()) << kind;
        expect_read_as(dir, "cut_" + kind, facts, call, {});
        expect_read_as(dir, "data_size_90_" + kind, facts, call,
                       {frames_after_data(facts.at("data_size_90_" + kind))});
        EXPECT_EQ(facts.at("cut_" + kind).at("announced").as_int(), whole.frames()) << kind;
    }
}

// A chunk after the data chunk that carries audio (a second data chunk, a whole file joined on with
// its header again) is not read as part of the call, and is named with what it holds rather than
// passed over in silence.
TEST(ContainerSizes, AudioChunksAfterTheDataChunkAreNamedInAWarning) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    const std::pair<const char*, std::string> cases[] = {
        {"second_data.wav",
         "data chunk of " + std::to_string(facts.at("second_data.wav").at("second").as_int()) + " frames"},
        {"joined_twice.wav",
         "RIFF chunk of " + std::to_string(facts.at("joined_twice.wav").at("second").as_int()) + " bytes"},
        {"two_data.caf",
         "data chunk of " + std::to_string(facts.at("two_data.caf").at("second").as_int()) + " frames"},
    };
    for (const auto& [name, second] : cases) {
        expect_read_as(dir, name, facts, call,
                       {"holds another " + second + " after its audio data, which is not processed"});
    }
}

// A damaged size of a chunk ahead of the data (RF64's ds64, Wave64's fmt, CAF's desc) leads to no
// chunk after it: the next chunk is found where libsndfile finds it, the chunk is read up to there
// with a warning, and the data chunk's size is still compared, so that the file cut short announces
// what it lacks.
TEST(ContainerSizes, ADamagedChunkSizeAheadOfTheDataKeepsTheDataSizeCompared) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    for (const auto& [name, chunk] : {std::pair{"ds64_size_16_rf64.wav", "ds64"},
                                      {"ds64_size_16_cut_rf64.wav", "ds64"},
                                      {"fmt_size_32.w64", "fmt"},
                                      {"fmt_size_32_cut.w64", "fmt"},
                                      {"desc_16.caf", "desc"},
                                      {"desc_16_cut.caf", "desc"},
                                      {"fmt_size_0_data_ffffffffffffffff.w64", "fmt"},
                                      {"fmt_size_0_data_7fffffffffffffff.w64", "fmt"}}) {
        const Value& expected = facts.at(name);
        expect_read_as(
            dir, name, facts, call,
            {"has a " + std::string(chunk) + " chunk whose size of " +
             std::to_string(expected.at("size").as_int()) +
             " bytes leads to no chunk after it: it is read as " +
             std::to_string(expected.at("read_as").as_int()) + " bytes long, up to the next chunk"});
    }
}

// A studio writer's WAV file (bext, iXML and cue chunks whose text and cue points hold the word
// "data", fact, LIST, smpl and PEAK chunks libsndfile parses by rules of its own) is read whole. With
// the size of any one chunk ahead of its data a byte or two short, two bytes over, doubled, 0 or all
// ones, and with a damaged size before a thousand small chunks, it is read as the intact call with at
// most one warning, which names the chunk whose size is damaged, or refused in the reader's words:
// never from other bytes, and never in libsndfile's words.
TEST(ContainerSizes, ADamagedChunkSizeReadsTheCallOrIsRefusedInTheReadersWords) {
    const TempDir dir;
    const Value facts = make_chunked_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    const AudioReader studio(dir.file("studio.wav"));
    EXPECT_EQ(studio.columns(), call);
    EXPECT_TRUE(studio.warnings().empty());
    int read = 0;
    for (const auto& [name, chunk] : facts.at("damaged").as_map()) {
        read += read_as_the_call_or_refused(dir, name, chunk.as_text(), call) ? 1 : 0;
    }
    EXPECT_GE(read, 50);
}

// A recorder that died after writing its header into a file it had laid out leaves zero bytes where
// the data chunk should be: a WAV, AIFF, CAF or Wave64 header followed by 10 MB of them is refused at
// once, naming the chunk they follow, rather than searched for a chunk at every eighth byte.
TEST(ContainerSizes, AHeaderFollowedByZeroBytesIsRefusedAtOnce) {
    const TempDir dir;
    make_chunked_audio(dir.path(), noisy_call(), 16000);
    for (const auto& [name, chunk] : {std::pair{"zeros.wav", "fmt"},
                                      {"zeros.aiff", "COMM"},
                                      {"zeros.caf", "free"},
                                      {"zeros.w64", "fmt"}}) {
        std::string refusal;
        const double seconds =
            veltrosan::testing::thread_cpu_seconds([&] { refusal = refusal_of(dir.file(name)); });
        EXPECT_EQ(refusal, "cannot read audio file " + dir.file(name) + ": its " + chunk +
                               " chunk is followed by zero bytes where a chunk should begin")
            << name;
        EXPECT_LT(seconds, 1.0) << name;
    }
}

// What writers leave in a header they cannot seek back to (to a pipe) is no size: RIFF and data sizes
// of all ones (ffmpeg, in PCM and in IMA ADPCM), a data size of 0x7FFFF000 (sox), an AIFF count and
// SSND size of 0 (ffmpeg) or of 0x7F000000 bytes of frames (sox). Each is read whole, and nothing is
// announced that the file does not hold. Such a file that ends inside a frame was cut there, which
// is named.
TEST(ContainerSizes, SizesLeftOnAPipeAreUnknownAndAFrameCutShortIsNamed) {
    const TempDir dir;
    const Value facts = make_chunked_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    for (const char* name : {"piped_ffmpeg.wav", "piped_sox.wav", "piped_ffmpeg.aiff", "piped_sox.aiff"}) {
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.columns(), call) << name;
        EXPECT_EQ(reader.announced_frames().value_or(reader.frames()), reader.frames()) << name;
        EXPECT_TRUE(reader.warnings().empty()) << name;
    }
    const AudioReader ima(dir.file("call_ima.wav")), piped_ima(dir.file("piped_ffmpeg_ima.wav"));
    EXPECT_EQ(piped_ima.columns(), ima.columns());
    EXPECT_EQ(piped_ima.announced_frames().value_or(piped_ima.frames()), piped_ima.frames());
    EXPECT_TRUE(piped_ima.warnings().empty());
    for (const char* name : {"piped_cut_mid_frame.wav", "piped_cut_mid_frame.w64"}) {
        const std::int64_t frames = facts.at(name).at("frames").as_int();
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.columns(), first_frames(call, frames)) << name;
        EXPECT_EQ(reader.warnings(), std::vector<std::string>{"ends in the middle of a frame after " +
                                                              std::to_string(frames) + " frames"})
            << name;
    }
}

// A chunk's size that leads exactly onto the letters "data" in a later chunk's text (bext, iXML, an
// INFO list) or in a cue point, which names the data chunk, makes no data chunk there: whichever chunk
// ahead of the data has its size so changed, and whichever of those letters it leads to, the file is
// refused in the reader's words, or holds no frame (an empty data chunk, which the program refuses),
// or is read as the call itself with at most one warning, which names the chunk whose size is damaged:
// never text, chunks and audio read out of frame.
TEST(ContainerSizes, ASizeLeadingOntoTheWordDataInALaterChunkMakesNoDataChunk) {
    const TempDir dir;
    const Value facts = make_chunked_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    int refused = 0;
    ASSERT_GE(facts.at("to_data").size(), 40u);
    for (const auto& [name, chunk] : facts.at("to_data").as_map()) {
        refused += read_as_the_call_or_refused(dir, name, chunk.as_text(), call) ? 0 : 1;
    }
    EXPECT_GE(refused, 20);
}

// A mark that writers to a pipe leave in a data size (0xFFFFFFFF, or sox's 0x7FFFF000 in WAVE and
// 0x7F000000 bytes of whole frames in AIFF, all ones in RF64's ds64 chunk, all ones or the largest
// signed number in Wave64) means a size unknown only where the container's own size is unknown too.
// Beside a RIFF, FORM, ds64 RIFF or riff size that is known, with or without a chunk after the audio,
// it is a damaged data size: it announces what it says, or the COMM chunk's count stands, so that
// reading on shows against it; the audio is read to where the chunk after it begins, never that
// chunk's bytes as samples.
TEST(ContainerSizes, APipeMarkBesideAKnownContainerSizeIsADamagedDataSize) {
    const TempDir chunked, container;
    const Columns call = noisy_call();
    const Value facts = make_chunked_audio(chunked.path(), call, 16000);
    const Value more = make_container_audio(container.path(), call, 16000);
    const auto expect_named = [&](const TempDir& dir, const Value& facts, const std::string& name) {
        const Value& expected = facts.at(name);
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.frames(), expected.at("frames").as_int()) << name;
        EXPECT_EQ(reader.announced_frames(), expected.at("announced").as_int()) << name;
        EXPECT_EQ(reader.columns(), call) << name;
        EXPECT_TRUE(reader.warnings().empty()) << name;
    };
    for (const char* name : {"studio_data_ffffffff.wav", "studio_data_7ffff000.wav", "ssnd_size_sox.aiff"}) {
        expect_named(chunked, facts, name);
    }
    for (const char* name : {"ds64_data_ones_list_rf64.wav", "data_size_ffffffffffffffff_list.w64",
                             "data_size_7fffffffffffffff_list.w64"}) {
        expect_named(container, more, name);
    }
    const AudioReader whole(container.file("ds64_data_ones_rf64.wav"));
    EXPECT_EQ(whole.columns(), AudioReader(container.file("call.wav")).columns());
    EXPECT_EQ(whole.announced_frames(), more.at("ds64_data_ones_rf64.wav").at("announced").as_int());
}

// sox writes its Wave64 to a pipe with a copy of its header at the beginning of the data and another
// at its end, neither a whole number of frames: the audio between them is read sample for sample, in
// 16 and 24 bits, with the one warning on its data size. Cut short, its last copy lost, it is read
// from after the first copy to the last whole frame, and the frame cut short is named. In every other
// encoding (8-bit, µ-law, A-law, float, IMA and Microsoft ADPCM) the copies' counts differ from the
// header's (its fact count; in ADPCM sizes of libsndfile's own that mark nothing), and an ID3v1 tag or
// zero bytes may follow the last copy: the audio is read sample for sample as the same call written to
// a file.
TEST(ContainerSizes, SoxWave64OnAPipeIsReadBetweenTheCopiesOfItsHeader) {
    const TempDir dir;
    const Value facts = make_chunked_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    const std::string size =
        "has a data size of 23 bytes, less than its data chunk's own header: its audio is read ";
    for (const char* name : {"piped_sox_16.w64", "piped_sox_24.w64"}) {
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.columns(), call) << name;
        EXPECT_EQ(
            reader.warnings(),
            std::vector<std::string>{size + "between the copies of its header that begin and end its data"})
            << name;
    }
    const std::int64_t frames = facts.at("piped_sox_24_cut.w64").at("frames").as_int();
    const AudioReader cut(dir.file("piped_sox_24_cut.w64"));
    EXPECT_EQ(cut.columns(), first_frames(call, frames));
    EXPECT_EQ(cut.warnings(),
              (std::vector<std::string>{
                  size + "from after the copy of its header that begins its data to the end of the file",
                  "ends in the middle of a frame after " + std::to_string(frames) + " frames"}));

    const std::string copies = "between the copies of its header that begin and end its data";
    const std::string stand_in =
        "has a data size of 9223372036854765831 bytes beside a copy of its header at the beginning of its "
        "data, as a writer to a pipe leaves them: its audio is read " +
        copies;
    for (const std::string encoding : {"u8", "ulaw", "alaw", "float", "ima", "ms"}) {
        const bool adpcm = encoding == "ima" || encoding == "ms";
        const Columns written = AudioReader(dir.file("call_" + encoding + ".w64")).columns();
        std::vector<std::string> names{"piped_sox_" + encoding + ".w64"};
        if (encoding == "ulaw" || encoding == "ima") {
            names.push_back("piped_sox_" + encoding + "_tagged.w64");
            names.push_back("piped_sox_" + encoding + "_padded.w64");
        }
        for (const std::string& name : names) {
            const AudioReader reader(dir.file(name));
            EXPECT_EQ(reader.columns(), written) << name;
            EXPECT_EQ(reader.warnings(), std::vector<std::string>{adpcm ? stand_in : size + copies}) << name;
        }
    }
}

// A data size that runs on over what follows the audio (a chunk of 300 kB after it in WAV, AIFF and
// Wave64, the id3 chunk after a studio WAV's audio, an ID3v1 tag after the container; 4 or 1000 bytes or
// twice too large), or that counts a levl chunk after it (ffmpeg's RF64 with peaks), never has those
// bytes read as samples: the audio ends where the chunks after it begin, found where the header's own
// frame count (fact, ds64, COMM) says the audio ends or searched for back from where the size leads, and
// never runs into a trailer; what the size announces is compared with the frames read.
TEST(ContainerSizes, ADataSizeRunningOnOverWhatFollowsTheAudioReadsNoneOfItAsSamples) {
    const TempDir container, chunked;
    const Value facts = make_container_audio(container.path(), noisy_call(), 16000);
    const Value more = make_chunked_audio(chunked.path(), noisy_call(), 16000);
    const Columns call = AudioReader(container.file("call.wav")).columns();
    for (const char* change : {"4", "1000", "x2"}) {
        for (const char* kind : {".wav", ".aiff", ".w64"}) {
            for (const char* what : {"chunk_after_", "tag_after_"}) {
                expect_read_as(container, what + std::string(change) + kind, facts, call, {});
            }
        }
        expect_read_as(chunked, "studio_data_over_" + std::string(change) + ".wav", more, call, {});
    }
    expect_read_as(container, "peaks_rf64.wav", facts, call, {});
}

// A data size 1, 4 or 8 bytes or twice past the end of a whole WAV, AIFF or Wave64 file whose RIFF,
// FORM or riff size is true, its data chunk the last, is the data chunk's own size damaged: every
// frame is there and read, and what the size announces is compared with them.
TEST(ContainerSizes, ADataSizePastTheEndOfAWholeFileReadsEveryFrame) {
    const TempDir dir;
    const Value facts = make_container_audio(dir.path(), noisy_call(), 16000);
    const Columns call = AudioReader(dir.file("call.wav")).columns();
    for (const char* change : {"1", "4", "8", "x2"}) {
        for (const char* kind : {".wav", ".aiff", ".w64"}) {
            const std::string name = "data_past_end_" + std::string(change) + kind;
            try {
                expect_read_as(dir, name, facts, call, {});
            } catch (const std::runtime_error& e) {
                ADD_FAILURE() << name << " was refused: " << e.what();
            }
        }
    }
}

namespace {

std::string little_endian32(std::uint32_t n) {
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
            static_cast<char>(n >> 24)};
}

std::string big_endian32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// A file of about `bytes` bytes built to make a chunk search costly: the header and the chunk that
// describes the audio, a chunk whose size of 1 leads to no chunk, then half the file in headers of
// the data chunk, each with a size that leads one byte into the other half, ID3v1 tags stacked on
// one another: each header is a place to look for the data chunk, and each size leads into trailers.
std::string data_headers_before_tags(bool aiff, std::size_t bytes) {
    const auto size = [aiff](std::uint32_t n) { return aiff ? big_endian32(n) : little_endian32(n); };
    std::string head =
        aiff ? "FORM" + size(0) + "AIFF" + "COMM" + size(18) + std::string("\0\x02\0\0\0\0\0\x10", 8) +
                   std::string("\x40\x0c\xfa\0\0\0\0\0\0\0", 10) + "ANNO" + size(1)
             : "RIFF" + size(0) + "WAVE" + "fmt " + size(16) + std::string("\x01\0\x02\0", 4) + size(16000) +
                   size(64000) + std::string("\x04\0\x10\0", 4) + "JUNK" + size(1);
    const std::size_t headers = bytes / 2 / 8, tags = bytes / 2 / 128;
    const std::size_t tags_at = head.size() + headers * 8;
    std::string file = head;
    for (std::size_t i = 0; i < headers; ++i) {
        const std::size_t at = head.size() + i * 8;
        file += (aiff ? "SSND" : "data") + size(static_cast<std::uint32_t>(tags_at + 1 - at - 8));
    }
    for (std::size_t i = 0; i < tags; ++i) file += "TAG" + std::string(125, '\0');
    const std::string total = size(static_cast<std::uint32_t>(file.size() - 8));
    file.replace(4, 4, total);
    return file;
}

}  // namespace

// Where the data chunk is looked for through thousands of its headers whose sizes each lead into a
// stack of ID3v1 tags, each is checked against where the trailers begin, which are read once for the
// file: a WAV or AIFF file of 128 KB, 1 MB or 10 MB so built is refused in well under a few seconds,
// naming the chunk whose size leads nowhere.
TEST(ContainerSizes, ManyDataHeadersLeadingIntoStackedTagsAreSearchedInTimeLinearInTheFile) {
    const TempDir dir;
    for (const bool aiff : {false, true}) {
        for (const std::size_t bytes :
             {std::size_t{128} << 10, std::size_t{1} << 20, std::size_t{10} << 20}) {
            const std::string name = std::to_string(bytes) + (aiff ? ".aiff" : ".wav");
            dir.write(name, data_headers_before_tags(aiff, bytes));
            std::string refusal;
            const double seconds =
                veltrosan::testing::thread_cpu_seconds([&] { refusal = refusal_of(dir.file(name)); });
            EXPECT_EQ(refusal, "cannot read audio file " + dir.file(name) + ": its " +
                                   (aiff ? "ANNO" : "JUNK") +
                                   " chunk's size of 1 bytes leads to no chunk after it")
                << name;
            EXPECT_LT(seconds, 3.0) << name;
        }
    }
}

// A studio WAV cut short has lost the chunks after its audio with its last frames: its data size runs
// past the file's end, short of where its RIFF size says the file ends, and it is read for the frames
// it holds, announcing those of its data size.
TEST(ContainerSizes, AWavWithChunksAfterItsAudioCutShortIsReadForTheFramesItHolds) {
    const TempDir dir;
    const Value facts = make_chunked_audio(dir.path(), noisy_call(), 16000);
    const std::int64_t frames = facts.at("studio_cut.wav").at("frames").as_int();
    const AudioReader reader(dir.file("studio_cut.wav"));
    EXPECT_EQ(reader.columns(), first_frames(AudioReader(dir.file("call.wav")).columns(), frames));
    EXPECT_EQ(reader.announced_frames(), facts.at("frames").as_int());
    EXPECT_TRUE(reader.warnings().empty());
}

// Thousands of chunks whose sizes lead to no chunk, each followed by one that leads to the next (a
// JUNK chunk of size 1, four bytes, an empty JUNK chunk, again and again) ahead of the data chunk: each
// search for the next chunk reads what lies before the chunk it finds, and the warnings name the
// first damaged chunk and count the others. A WAV file of 1 MB or 10 MB so built is read as the call
// in well under a few seconds.
TEST(ContainerSizes, ThousandsOfDamagedChunkSizesAreSearchedAtTheCostOfWhatIsReadAndCounted) {
    const TempDir dir;
    const Columns call = noisy_call();
    veltrosan::testing::write_wav(dir.file("call.wav"), call, 16000);
    const std::string wav = dir.read("call.wav");
    ASSERT_EQ(wav.substr(36, 4), "data");
    const std::string unit = "JUNK" + little_endian32(1) + "\x01\x02\x03\x04" + "JUNK" + little_endian32(0);
    for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{10} << 20}) {
        const std::size_t units = bytes / unit.size();
        std::string file = wav.substr(0, 36);  // the RIFF header and the fmt chunk
        file.reserve(wav.size() + units * unit.size());
        for (std::size_t i = 0; i < units; ++i) file += unit;
        file += wav.substr(36);
        file.replace(4, 4, little_endian32(static_cast<std::uint32_t>(file.size() - 8)));
        const std::string name = std::to_string(bytes) + ".wav";
        dir.write(name, file);
        const auto reading = veltrosan::testing::timed_reading(dir.file(name));
        EXPECT_EQ(reading.columns, call) << name;
        EXPECT_EQ(reading.warnings,
                  (std::vector<std::string>{
                      "has a JUNK chunk whose size of 1 bytes leads to no chunk after it: it is read "
                      "as 4 bytes long, up to the next chunk",
                      "has " + std::to_string(units - 1) +
                          " more chunks whose sizes lead to no chunk after them, each read up to the "
                          "next chunk"}))
            << name;
        EXPECT_LT(reading.seconds, 3.0) << name;
    }
}
