/*
 * Tests the transcription loop `transcribe_turns` and its helpers `piece_rows`, `wordnumber` and
 * `turn_overlaps`. Most cases feed turn pieces through a scripted `FakeSpeechModel`, which records
 * each call, and then check the cut samples, the prompts, the dialog entries and the console text.
 * The `Buffers` fixture makes the first heard sample equal to row plus channel times 1e6, so a
 * model's input shows which cut it got. `ChainModel` is used to check that running pieces on
 * several threads gives the same dialog, console output and final options as running them on one.
 * Verbosity is set with `printplus` before stdout is captured.
 */
#include "pipeline/transcription.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_speech_helpers.hpp"
#include "console/printplus.hpp"
#include "core/json.hpp"
#include "pipeline/transcription_fixtures.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using namespace transcriptiontest;
using veltrosan::pipeline::TranscriptionContext;
using veltrosan::speech::Transcription;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::FakeSpeechModel;

namespace {

// Runs the loop quietly over `turn2` with the model and settings given.
Value run_loop(FakeSpeechModel& model, const Buffers& buffers, const Value& turn2,
               const Value& promptconfig = prompt_config(), bool excludenotext = false,
               const Value& options = transcribe_options(), const Value& data = pipeline::new_data_record()) {
    // The model hears cuts of `heard`, while `volumeorig` is measured on the matching column of
    // `reference`.
    TranscriptionContext ctx{model, buffers.heard, buffers.reference, options, level_config()};
    // Verbosity 0 prints nothing, as ConsoleLinesByVerbosity shows; the capture keeps any other
    // output off the test log.
    printplus(0);
    CaptureStdout quiet;
    return pipeline::transcribe_turns(ctx, turn2, promptconfig, excludenotext, overlap_config(), data);
}

// A model that may run from several threads at once. Its text is the first sample it hears (the
// row of the cut) after the last word of its prompt, joined by "-", so a piece's text spells out
// the chain of pieces its prompts came from, and a wrong or early prompt changes the dialog. Each
// call takes a little while, longer for some cuts, so pieces end out of order. With more than one
// worker the first call holds until a second one has started (or a generous limit has passed), so
// a loop that runs pieces side by side shows it however the threads are scheduled.
class ChainModel : public speech::SpeechModel {
public:
    explicit ChainModel(std::size_t workers) : workers_(workers) {}

    // Records how many calls are in flight and the peak, makes some calls wait or sleep, and
    // builds a text from the cut's first sample and the prompt's last word.
    Transcription transcribe(std::span<const float> audio, const Value& options) override {
        bool first_call = false;
        {
            const std::lock_guard<std::mutex> lock(guard_);
            // Only the call that finds `calls_` at zero is the first. `running_` counts calls in
            // flight, and `most_` keeps the highest count seen.
            first_call = calls_++ == 0;
            most_ = std::max(most_, ++running_);
        }
        // Wakes a first call that is waiting, so it can recheck whether a second call has raised
        // `running_` above 1.
        started_.notify_all();
        if (first_call && workers_ > 1) {
            std::unique_lock<std::mutex> lock(guard_);
            // Only waits when there is more than one worker. With one worker no second call could
            // ever start, so each run would stall for the whole 20 s limit.
            started_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ > 1; });
        }
        // The cut is never empty here, because pieces without samples never reach the model. A cut
        // from channel 1 at 0.1 s starts with 1600 + 1000000 = 1001600.
        const auto first = static_cast<long long>(audio.front());
        // Cuts whose first sample divides by 3 take longer: row 0 sleeps 12 ms, row 8000 sleeps 2
        // ms. This makes later pieces finish before earlier ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(first % 3 == 0 ? 12 : 2));
        std::string text = std::to_string(first);
        if (const Value* prompt = options.find("initial_prompt")) {
            const std::string& p = prompt->as_text();
            // If the prompt has no blank, `npos + 1` wraps to 0 and the whole prompt is used. For
            // example, the prompt " ... 0" with a cut starting at 8000 gives "0-8000".
            text = p.substr(p.find_last_of(' ') + 1) + "-" + text;
        }
        {
            const std::lock_guard<std::mutex> lock(guard_);
            // Counted down only after the work, so `running_` covers the whole span of a call.
            --running_;
        }
        // Returns a single segment from 0 to 1 s, in English, with probability 0.75.
        return said(text);
    }
    // With 1 the test expects the loop never to run two calls at once; with more it expects at
    // least two at once.
    std::size_t workers() const override { return workers_; }
    // The highest number of calls seen in flight together during the run.
    int most_side_by_side() const {
        const std::lock_guard<std::mutex> lock(guard_);
        return most_;
    }

private:
    std::size_t workers_;
    // Mutable so that the const `most_side_by_side` can lock it.
    mutable std::mutex guard_;
    // Signalled on each call's start; only a waiting first call listens.
    std::condition_variable started_;
    int calls_ = 0;
    int running_ = 0;
    int most_ = 0;
};

// Tells apart a call with no `initial_prompt` option at all (nullopt) from a call whose prompt is
// empty.
std::optional<std::string> prompt_of(const FakeSpeechModel::Call& call) {
    const Value* prompt = call.options.find("initial_prompt");
    if (prompt == nullptr) return std::nullopt;
    return prompt->as_text();
}

}  // namespace

// `piece_rows` turns seconds into a [first, last) pair of rows at 16 kHz, truncating the product
// and clamping to the buffer.
TEST(PieceRows, TruncatesTheDoubleProductAndStopsAtTheBufferEnd) {
    struct Case {
        double start, end;
        std::size_t rows, first, last;
    };
    // Past the end both bounds clamp to the row count. For an inverted piece, the last row is
    // raised to the first: 1.0 s would give 16000, but the result is 24000.
    const std::vector<Case> cases = {
        {2.01, 2.5, 100000, 32159, 40000},  // 2.01 * 16000 lies just below 32160
        {0.0, 1.0, 100000, 0, 16000},
        {1.0, 9.0, 20000, 16000, 20000},       // the end stops at the last row
        {2.0, 3.0, 20000, 20000, 20000},       // the piece lies wholly past the end
        {1.0, 1.00003, 100000, 16000, 16000},  // shorter than one sample
        {1.5, 1.0, 100000, 24000, 24000},      // inverted: no rows
    };
    for (const Case& c : cases) {
        const auto [first, last] = pipeline::piece_rows(c.start, c.end, c.rows);
        EXPECT_EQ(first, c.first) << c.start;
        EXPECT_EQ(last, c.last) << c.end;
    }
}

// The dialog follows the order of `turn2`, so entry 0 belongs to the channel-1 piece even though
// it starts later.
TEST(TranscribeTurns, CutsEachPieceFromItsChannelOfBothBuffers) {
    const Buffers buffers(3.0);
    FakeSpeechModel model({said("a"), said("b")});
    const Value turn2 =
        Value::list({piece(2.01, 2.5, 1, "SPEAKER_0100"), piece(0.5, 9.0, 0, "SPEAKER_0000")});
    const Value dialog = run_loop(model, buffers, turn2);

    ASSERT_EQ(model.calls().size(), 2u);
    const std::vector<float>& first = model.calls()[0].audio;
    // 2.01 s truncates to row 32159 and 2.5 s to row 40000, which gives 7841 samples.
    ASSERT_EQ(first.size(), 40000u - 32159u);
    EXPECT_EQ(first.front(), 1000000.0f + 32159.0f);  // column 1, row 32159
    EXPECT_EQ(first.back(), 1000000.0f + 39999.0f);
    const std::vector<float>& second = model.calls()[1].audio;
    // On a 3 s buffer, 0.5 to 9.0 s becomes rows 8000 to 48000.
    ASSERT_EQ(second.size(), 48000u - 8000u);  // the end past the buffer stops at its last row
    EXPECT_EQ(second.front(), 8000.0f);
    // The reference levels come from the same column of the untouched buffer.
    ASSERT_EQ(dialog.size(), 2u);
    // 0.5 is the constant of reference column 1 and 0.25 that of column 0, which shows each level
    // came from its own channel.
    EXPECT_EQ(dialog[0].at("volumeorig").repr(), "0.5");
    EXPECT_EQ(dialog[1].at("volumeorig").repr(), "0.25");
}

// Scripts two segments of 1 s and 0.5 s, so scores are weighted 2:1. Also gives one overlap record
// on channel 0, where the piece's speaker is `speaker2`.
TEST(TranscribeTurns, EntryFieldsInTheirOrder) {
    const Buffers buffers(4.0);
    Transcription two_segments = {
        {{" Good  morning ", 0.0, 1.0, 0.1, -0.5, 1.5}, {"there", 1.0, 1.5, 0.4, -1.0, 2.0}}, {"pt", 0.875}};
    FakeSpeechModel model({two_segments});
    const Value data = pipeline::new_data_record();
    // Overlap records are kept per channel, under the channel number as text.
    data.at("overlap").as_map().set("0", Value::list({Value::map({{"start", 1.5},
                                                                  {"end", 2.0},
                                                                  {"duration", 0.5},
                                                                  {"speaker1", "SPEAKER_0001"},
                                                                  {"speaker2", "SPEAKER_0000"}})}));
    const Value dialog = run_loop(model, buffers, Value::list({piece(1.0, 3.5, 0, "SPEAKER_0000")}),
                                  prompt_config(), false, transcribe_options(), data);

    ASSERT_EQ(dialog.size(), 1u);
    const Value entry = dialog[0];
    // Unlike a redo, the first pass puts `wordnumber` and `overlap` before `initial_prompt` and
    // writes no `forcelanguage`.
    EXPECT_EQ(entry.as_map().keys(), kFirstPassKeys);
    const std::string uuid = entry.at("uuid").as_text();
    EXPECT_EQ(uuid.size(), 36u);
    // 36 characters with '4' at index 14 is the text form of a version-4 UUID.
    EXPECT_EQ(uuid[14], '4');
    entry.as_map().erase("uuid");
    entry.as_map().erase("volumecorr");  // the level of the row-number samples: not of interest here
    // Worked values: nospeechprob 0.3/1.5, logprob -1/1.5, comratio 2.5/1.5. The trust of 51.34
    // equals 100·e^(−2/3) rounded to two places. The text "Good  morning there" is the first
    // segment stripped and joined to the second by a blank. It has three blanks, so wordnumber is
    // 4.
    entry.as_map().erase("volumetranscription");
    // Scores weighted by segment duration: (0.1 * 1 + 0.4 * 0.5) / 1.5 and so on; trust from the
    // unrounded logprob -2/3.
    EXPECT_EQ(
        entry.repr(),
        "{'channel': 0, 'start': 1.0, 'end': 3.5, 'volumeorig': 0.25, 'gaintranscription': 1, "
        "'duration': 2.5, 'language': 'pt', 'langprob': 0.875, 'nospeechprob': 0.20000000000000004, "
        "'logprob': -0.6666666666666666, 'comratio': 1.6666666666666667, 'trust': 51.34, 'distortion': 0.0, "
        "'speaker': 'SPEAKER_0000', 'wordnumber': 4, "
        "'overlap': [{'start': 1.5, 'end': 2.0, 'duration': 0.5, 'speaker': 'SPEAKER_0001'}], "
        "'initial_prompt': '', 'text': 'Good  morning there'}");
}

// A prompt is made of the fixed parts (glossary, style, language, each followed by a blank) and,
// for a continuing piece, " ... " plus the speaker's last words. `contexclude` drops the fixed
// part when last words are added.
TEST(TranscribeTurns, PromptsOfEachPiece) {
    using Prompts = std::vector<std::optional<std::string>>;
    const Value fixed_three = Value::map({{"glossary", "Acme, Zorg"},
                                          {"style", "Formal."},
                                          {"language", "English"},
                                          {"continue", 15},
                                          {"contexclude", true}});
    auto with = [](std::int64_t continue_words, bool contexclude, const char* style = nullptr) {
        Value config = prompt_config(continue_words, contexclude);
        if (style) config.as_map().set("style", style);
        return config;
    };
    const std::string ten_words = "one two three four five six seven eight nine ten";
    struct Case {
        const char* what;
        Value config;
        bool excludenotext;
        std::vector<Value> pieces;
        std::vector<std::string> texts;
        Prompts want;
    };
    const std::vector<Case> cases = {
        {"fixed prompt of all three parts",
         fixed_three,
         false,
         {piece(0, 1, 0, "A"), piece(1, 2, 0, "A", true)},
         {"hello", "again"},
         {"Acme, Zorg Formal. English ", " ... hello"}},
        {"no prompt parts: no option at all",
         with(15, true),
         false,
         {piece(0, 1, 0, "A")},
         {"hello"},
         {std::nullopt}},
        {"an empty part is skipped",
         Value::map({{"glossary", ""}, {"style", "Formal."}, {"continue", 15}, {"contexclude", true}}),
         false,
         {piece(0, 1, 0, "A")},
         {"x"},
         {"Formal. "}},
        {"contexclude off keeps the fixed part before the last words",
         with(15, false, "Formal."),
         false,
         {piece(0, 1, 0, "A"), piece(1, 2, 0, "A", true)},
         {"one two three", "four"},
         {"Formal. ", "Formal.  ... one two three"}},
        {"continue 0 switches the continuation off",
         with(0, true, "Formal."),
         false,
         {piece(0, 1, 0, "A"), piece(1, 2, 0, "A", true)},
         {"one two", "three"},
         {"Formal. ", "Formal. "}},
        {"continue 2 takes the last two words",
         with(2, true),
         false,
         {piece(0, 1, 0, "A"), piece(1, 2, 0, "A", true)},
         {"one two three", "x"},
         {std::nullopt, " ... two three"}},
        {"10 words with continue 15 gives all of them",
         with(15, true),
         false,
         {piece(0, 1, 0, "A"), piece(1, 2, 0, "A", true)},
         {ten_words, "x"},
         {std::nullopt, " ... " + ten_words}},
        {"words are runs of any white space",
         with(15, true),
         false,
         {piece(0, 1, 0, "A"), piece(1, 2, 0, "A", true)},
         {"one\t two\u3000three ", "x"},
         {std::nullopt, " ... one two three"}},
        {"a piece that does not continue a turn gets no last words",
         with(15, true, "Formal."),
         false,
         {piece(0, 1, 0, "A"), piece(1, 2, 0, "A")},
         {"one", "two"},
         {"Formal. ", "Formal. "}},
        {"each speaker continues from their own last text",
         with(15, true),
         false,
         {piece(0, 1, 0, "A"), piece(1, 2, 1, "B"), piece(2, 3, 0, "A", true), piece(3, 4, 1, "B", true)},
         {"from a", "from b", "a again", "b again"},
         {std::nullopt, std::nullopt, " ... from a", " ... from b"}},
        {"an empty last text, dropped by excludenotext, leaves no last words",
         with(15, true, "Formal."),
         true,
         {piece(0, 1, 0, "A"), piece(1, 2, 0, "A"), piece(2, 3, 0, "A", true)},
         {"one", "", "two"},
         {"Formal. ", "Formal. ", "Formal. "}},
    };
    // 5 s of samples, so every scripted piece, the latest ending at 4 s, reaches the model.
    const Buffers buffers(5.0);
    for (const Case& c : cases) {
        std::vector<Transcription> script;
        for (const std::string& text : c.texts) script.push_back(said(text));
        FakeSpeechModel model(script);
        Value turn2 = Value::list();
        for (const Value& p : c.pieces) turn2.push_back(p);
        const Value dialog = run_loop(model, buffers, turn2, c.config, c.excludenotext);

        ASSERT_EQ(model.calls().size(), c.want.size()) << c.what;
        std::size_t entry = 0;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(prompt_of(model.calls()[i]), c.want[i]) << c.what << ", piece " << i;
            // A dropped piece gets no entry, so `entry` only moves on for kept pieces.
            if (c.texts[i].empty() && c.excludenotext) continue;
            // The entry records the prompt used, the empty text when there was none.
            EXPECT_EQ(dialog[entry++].at("initial_prompt").as_text(), c.want[i].value_or("")) << c.what;
        }
        // The dialog has exactly one entry for each kept piece.
        EXPECT_EQ(dialog.size(), entry) << c.what;
    }
}

// Runs the same turns with 1, 2, 4 and 16 workers. Because `ChainModel` chains each text to its
// prompt, any prompt taken too early or from the wrong piece would change the dialog.
TEST(TranscribeTurns, PiecesSideBySideGiveTheDialogAndConsoleOfOneAfterAnother) {
    // Two speakers on each channel; continuations across other speakers' pieces, a continuation
    // after a piece without samples (so without text), and long independent stretches.
    Value turn2 = Value::list({piece(0.0, 0.4, 0, "A"), piece(0.1, 0.5, 1, "C"), piece(0.5, 0.9, 0, "A", true),
                               piece(0.6, 0.6, 1, "D"), piece(0.7, 1.0, 1, "D", true),
                               piece(1.0, 1.3, 0, "B"), piece(1.1, 1.4, 1, "C", true),
                               piece(1.4, 1.8, 0, "A", true), piece(1.5, 1.9, 0, "B", true),
                               piece(2.0, 2.2, 1, "C"), piece(2.2, 2.4, 0, "A"), piece(2.3, 2.6, 1, "D", true),
                               piece(2.6, 2.9, 0, "B", true), piece(2.7, 2.9, 1, "C", true)});
    const Buffers buffers(3.0);
    struct Run {
        std::string console;
        std::string dialog;
        Value last_prompt;
        int side_by_side;
    };
    auto run = [&](std::size_t workers) {
        ChainModel model(workers);
        Value options = transcribe_options();
        TranscriptionContext ctx{model, buffers.heard, buffers.reference, options, level_config()};
        // Level 3 prints the progress counter, so the console order is compared as well.
        printplus(3);
        CaptureStdout cap;
        Value dialog = pipeline::transcribe_turns(ctx, turn2, prompt_config(3), false, overlap_config(),
                                                  pipeline::new_data_record());
        // The uuids differ on every run, so they are removed before comparing.
        for (Value& entry : dialog.as_list()) entry.as_map().erase("uuid");
        // Whatever `initial_prompt` `options` holds after the loop must be the same for every
        // worker count; absence becomes a null Value.
        const Value* last = options.find("initial_prompt");
        return Run{cap.text(), json::dump(dialog), last ? *last : Value(), model.most_side_by_side()};
    };
    const Run one = run(1);
    EXPECT_EQ(one.side_by_side, 1);
    // A at 0.0 s gives "0". The continuation at 0.5 s hears row 8000 with prompt " ... 0", which
    // gives "0-8000". The one at 1.4 s hears row 22400 after the word "0-8000".
    EXPECT_NE(one.dialog.find("\"text\": \"0-8000-22400\""), std::string::npos) << one.dialog;
    // D at 0.7 s on channel 1 gives 1011200. The earlier D piece from 0.6 to 0.6 s had no samples,
    // so there are no last words to prefix.
    EXPECT_NE(one.dialog.find("\"text\": \"1011200\""), std::string::npos) << "no continuation after no text";
    for (std::size_t workers : {2u, 4u, 16u}) {
        const Run many = run(workers);
        EXPECT_GT(many.side_by_side, 1) << workers;
        // Never more calls at once than `workers()` reports.
        EXPECT_LE(many.side_by_side, static_cast<int>(workers));
        EXPECT_EQ(many.dialog, one.dialog) << workers;
        EXPECT_EQ(many.console, one.console) << workers;
        EXPECT_EQ(many.last_prompt, one.last_prompt) << workers;
    }
}

// An `initial_prompt` in the configured options is removed from every call, while other options
// such as `beam_size` pass through unchanged.
TEST(TranscribeTurns, ConfiguredInitialPromptNeverReachesThePieces) {
    const Buffers buffers(3.0);
    FakeSpeechModel model({said("one"), said("two")});
    Value options = transcribe_options();
    options.as_map().set("initial_prompt", "from the configuration");
    run_loop(model, buffers, Value::list({piece(0, 1, 0, "A"), piece(1, 2, 0, "B")}), prompt_config(), false,
             options);
    ASSERT_EQ(model.calls().size(), 2u);
    for (const auto& call : model.calls()) {
        EXPECT_FALSE(call.options.contains("initial_prompt"));
        EXPECT_EQ(call.options.at("beam_size"), Value(5));
    }
}

// Shows which answers produce an entry. A kept text may be blank, while no segments or only
// zero-length segments give no entry even without `excludenotext`.
TEST(TranscribeTurns, WhichPiecesEnterTheDialog) {
    using speech::Segment;
    const Transcription none = {{}, {"en", 0.5}};
    const Transcription empty_text = {{{"  ", 0.0, 1.0, 0.1, -0.5, 1.5}}, {"en", 0.5}};
    const Transcription two_empty = {{{"", 0.0, 1.0, 0.1, -0.5, 1.5}, {"", 1.0, 2.0, 0.1, -0.5, 1.5}},
                                     {"en", 0.5}};
    const Transcription zero_length = {{{"hello", 1.0, 1.0, 0.1, -0.5, 1.5}}, {"en", 0.5}};
    struct Case {
        const char* what;
        Transcription answer;
        bool excludenotext;
        std::optional<std::string> text;  // the entry's text, or no entry
        std::int64_t words;
    };
    const std::vector<Case> cases = {
        {"spoken text", said("hello  there"), true, "hello  there", 3},
        {"empty text kept", empty_text, false, "", 1},
        {"two empty segments give one blank", two_empty, false, " ", 2},
        {"empty text dropped by excludenotext", empty_text, true, std::nullopt, 0},
        {"no segment", none, false, std::nullopt, 0},
        {"no segment with excludenotext", none, true, std::nullopt, 0},
        {"segments of no length", zero_length, false, std::nullopt, 0},
    };
    const Buffers buffers(3.0);
    for (const Case& c : cases) {
        FakeSpeechModel model({c.answer});
        const Value dialog = run_loop(model, buffers, Value::list({piece(0.5, 2.5, 0, "A")}), prompt_config(),
                                      c.excludenotext);
        if (!c.text) {
            EXPECT_EQ(dialog.size(), 0u) << c.what;
            continue;
        }
        ASSERT_EQ(dialog.size(), 1u) << c.what;
        EXPECT_EQ(dialog[0].at("text").as_text(), *c.text) << c.what;
        EXPECT_EQ(dialog[0].at("wordnumber"), Value(c.words)) << c.what;
    }
}

// The first piece rounds to the empty range 16000–16000, the second lies past the 32000 rows of a
// 2 s buffer, and the third is inverted. None of them produces a model call or an entry.
TEST(TranscribeTurns, PieceWithoutSamplesIsNotHandedToTheModel) {
    const Buffers buffers(2.0);
    FakeSpeechModel model({said("never")});
    const Value dialog = run_loop(
        model, buffers,
        Value::list({piece(1.0, 1.00003, 0, "A"), piece(3.0, 4.0, 1, "B"), piece(1.5, 1.0, 0, "A")}));
    EXPECT_TRUE(model.calls().empty());
    EXPECT_EQ(dialog.size(), 0u);
}

// Every case equals the number of ' ' characters plus one. So the empty text counts 1, a double
// blank makes an empty part, and a tab does not split.
TEST(Wordnumber, PartsBetweenSingleBlanks) {
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"", 1}, {" ", 2}, {"hello", 1}, {"hello there", 2}, {"a  b", 3}, {" a ", 3}, {"a\tb", 1}};
    for (const auto& [text, want] : cases) EXPECT_EQ(pipeline::wordnumber(text), want) << "'" << text << "'";
}

// Each record is clipped to the piece's 10–12 s and kept only if the clipped length is strictly
// above the limit (0.25 here). The reported speaker is the other side of the record. Records
// between two other speakers are skipped.
TEST(TurnOverlaps, StretchesSharedWithAnotherSpeakerOfTheChannel) {
    auto record = [](double start, double end, const char* s1, const char* s2) {
        return Value::map(
            {{"start", start}, {"end", end}, {"duration", end - start}, {"speaker1", s1}, {"speaker2", s2}});
    };
    struct Case {
        const char* what;
        Value record;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"starts inside, ends after", record(11.5, 13.0, "A", "B"),
         "[{'start': 11.5, 'end': 12.0, 'duration': 0.5, 'speaker': 'B'}]"},
        {"starts inside, ends inside", record(10.5, 11.0, "B", "A"),
         "[{'start': 10.5, 'end': 11.0, 'duration': 0.5, 'speaker': 'B'}]"},
        {"too short (0.1 s)", record(11.9, 13.0, "A", "B"), "[]"},
        {"exactly finalallowed is not above it", record(11.5, 11.75, "A", "B"), "[]"},
        {"covers the piece", record(9.0, 13.0, "A", "B"),
         "[{'start': 10.0, 'end': 12.0, 'duration': 2.0, 'speaker': 'B'}]"},
        {"starts before, ends inside", record(9.0, 11.0, "A", "B"),
         "[{'start': 10.0, 'end': 11.0, 'duration': 1.0, 'speaker': 'B'}]"},
        {"reaches 0.1 s in", record(9.0, 10.1, "A", "B"), "[]"},
        {"starts at the piece's end", record(12.0, 13.0, "A", "B"), "[]"},
        {"between two other speakers", record(10.0, 12.0, "B", "C"), "[]"},
        {"the piece's speaker on both sides", record(10.5, 11.5, "A", "A"),
         "[{'start': 10.5, 'end': 11.5, 'duration': 1.0, 'speaker': 'A'}]"},
    };
    const Value p = piece(10.0, 12.0, 0, "A");
    for (const Case& c : cases) {
        const Value data = pipeline::new_data_record();
        data.at("overlap").as_map().set("0", Value::list({c.record}));
        // For example, 11.9–13.0 clips to 0.1 s, which is below 0.25. 11.5–11.75 clips to exactly
        // 0.25, which is also dropped.
        EXPECT_EQ(pipeline::turn_overlaps(p, data, 0.25).repr(), c.want) << c.what;
    }
    // Records of another channel never reach the piece; several records keep their order.
    const Value data = pipeline::new_data_record();
    data.at("overlap").as_map().set("1", Value::list({record(10.0, 12.0, "A", "B")}));
    // The piece is on channel 0, so records stored under "1" are never looked at.
    EXPECT_EQ(pipeline::turn_overlaps(p, data, 0.2).repr(), "[]");
    data.at("overlap").as_map().set(
        "0", Value::list({record(11.0, 12.0, "C", "A"), record(10.0, 11.0, "A", "B")}));
    // Output keeps the stored order, even though the second record starts earlier.
    EXPECT_EQ(pipeline::turn_overlaps(p, data, 0.2).repr(),
              "[{'start': 11.0, 'end': 12.0, 'duration': 1.0, 'speaker': 'C'}, "
              "{'start': 10.0, 'end': 11.0, 'duration': 1.0, 'speaker': 'B'}]");
}

// Level 3 prints the start line, a "\r" counter from 0 to N with five-wide numbers, and the done
// line. Level 2 drops the counter, level 1 keeps only the done line, and level 0 prints nothing.
TEST(TranscribeTurns, ConsoleLinesByVerbosity) {
    const Buffers buffers(3.0);
    const Value two = Value::list({piece(0, 1, 0, "A"), piece(1, 2, 0, "A")});
    struct Case {
        int verbose;
        Value turn2;
        std::string want;
    };
    const std::vector<Case> cases = {
        {3, Value::list(), "Starting Transcription..\n\r    0 of 0\n..Transcription Done\n"},
        {3, two, "Starting Transcription..\n\r    0 of 2\r    1 of 2\r    2 of 2\n..Transcription Done\n"},
        {2, two, "Starting Transcription..\n..Transcription Done\n"},
        {1, two, "..Transcription Done\n"},
        {0, two, ""},
    };
    for (const Case& c : cases) {
        FakeSpeechModel model({said("x")});
        TranscriptionContext ctx{model, buffers.heard, buffers.reference, transcribe_options(),
                                 level_config()};
        printplus(c.verbose);
        CaptureStdout cap;
        pipeline::transcribe_turns(ctx, c.turn2, prompt_config(), false, overlap_config(),
                                   pipeline::new_data_record());
        EXPECT_EQ(cap.text(), c.want) << c.verbose;
    }
}
