/*
 * Turns the diarized turns of a call into dialog entries. transcribe_turns copies each turn's
 * times and channel out of the shared records. It also links every continuing piece to its
 * speaker's previous piece, whose last words go into its prompt. It then hands the pieces to
 * run_ordered_jobs with the whisper worker count: `work` transcribes a piece with its own prompt
 * into its own slot, and `finish` turns the result into an entry. transcribe_piece cuts the same
 * rows from the heard and the reference waveform of a channel. dialog_entry derives the averaged
 * figures and builds a 21-key entry, or a 22-key one when a language was forced. The redo reuses
 * transcribe_piece, dialog_entry and set_initial_prompt.
 */
#include "pipeline/transcription.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "console/printplus.hpp"
#include "core/numtext.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "pipeline/ordered_jobs.hpp"

namespace veltrosan::pipeline {
namespace {

// The cast truncates toward zero, and piece_rows clamps the result into the channel.
std::int64_t time_row(double seconds) { return static_cast<std::int64_t>(seconds * kWorkingRate); }

// The part every prompt starts with: glossary, style and language, each given and non-empty one
// followed by a blank.
std::string fixed_prompt(const Value& whisperpromptconfig) {
    // Glossary "A B", a null style and language "en" give "A B en "; a null is skipped whatever
    // its text form is.
    std::string prompt;
    for (const char* key : {"glossary", "style", "language"}) {
        const Value* part = whisperpromptconfig.find(key);
        if (part == nullptr) continue;
        const std::string text = part->str();
        if (!part->is_null() && !text.empty()) prompt += text + " ";
    }
    return prompt;
}

}  // namespace

void print_progress(std::size_t number, std::size_t count) {
    // The leading "\r" and the empty end rewrite the same console line for every piece.
    printvb({Value("\r    " + std::to_string(number) + " of " + std::to_string(count))},
            {.level = 3, .end = ""});
}

std::pair<std::size_t, std::size_t> piece_rows(double start, double end, std::size_t rows) {
    const auto clamp = [rows](std::int64_t row) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(row, 0, static_cast<std::int64_t>(rows)));
    };
    const std::size_t first = clamp(time_row(start));
    // The range is clamped to [0, rows] and never reversed: an end before the start, or a start
    // past the last row, gives an empty range.
    return {first, std::max(first, clamp(time_row(end)))};
}

audio::TurnTranscription transcribe_piece(TranscriptionContext& ctx, double start, double end,
                                          std::int64_t channel) {
    return transcribe_piece(ctx, ctx.whispertranscribeconfig2, start, end, channel);
}

audio::TurnTranscription transcribe_piece(const TranscriptionContext& ctx, const Value& options, double start,
                                          double end, std::int64_t channel) {
    const auto cn = static_cast<std::size_t>(channel);
    // at() throws for a channel that the waveforms do not have.
    const std::vector<float>& heard = ctx.waveform2.at(cn);
    const std::vector<float>& reference = ctx.waveform.at(cn);
    const auto [first, last] = piece_rows(start, end, heard.size());
    const std::span<const float> samples = std::span<const float>(heard).subspan(first, last - first);
    // The reference is cut at rows clamped only to the heard channel's length, so it must be at
    // least as long for this subspan to stay in range.
    const std::span<const float> samples_orig =
        std::span<const float>(reference).subspan(first, last - first);
    return audio::dotranscription(ctx.whisper, options, samples, samples_orig, ctx.levelnormalizeconfig);
}

PieceFigures piece_figures(const audio::TurnTranscription& t) {
    // The sums are divided by durtotal, so callers keep only results with a positive durtotal
    // (finish here, and the check in redo).
    const double total = t.durtotal.number();
    const double logprob = t.logprob.number() / total;
    // trust is exp of the mean log probability as a percentage: a mean of -0.1 gives exp(-0.1) *
    // 100 ≈ 90.48.
    return {t.nospeechprob.number() / total, logprob, t.compressionratio.number() / total,
            round_half_even(std::exp(logprob) * 100.0, 2), wordnumber(t.text)};
}

Value dialog_entry(const PieceIdentity& piece, const audio::TurnTranscription& t,
                   const std::optional<std::string>& forcelanguage) {
    const PieceFigures f = piece_figures(t);
    Value entry = Value::map({
        {"uuid", piece.uuid},
        {"channel", piece.channel},
        {"start", piece.start},
        {"end", piece.end},
        {"volumeorig", t.volume_orig},
        {"volumecorr", t.volume},
        {"gaintranscription", t.gaintranscription},
        {"volumetranscription", t.volumetranscription},
        {"duration", piece.end.number() - piece.start.number()},
        {"language", t.info.language},
        {"langprob", t.info.language_probability},
        {"nospeechprob", f.nospeechprob},
        {"logprob", f.logprob},
        {"comratio", f.comratio},
        {"trust", f.trust},
        {"distortion", t.distortion},
        {"speaker", piece.speaker},
    });
    Map& keys = entry.as_map();
    // With a forced language, initial_prompt is placed before wordnumber and forcelanguage after
    // overlap; without one, initial_prompt comes after overlap.
    if (forcelanguage) keys.set("initial_prompt", piece.initial_prompt);
    keys.set("wordnumber", f.wordnumber);
    keys.set("overlap", piece.overlap);
    if (forcelanguage) {
        keys.set("forcelanguage", *forcelanguage);
    } else {
        keys.set("initial_prompt", piece.initial_prompt);
    }
    keys.set("text", t.text);
    return entry;
}

std::int64_t wordnumber(const std::string& text) {
    // Spaces are counted, not words: "" gives 1 and "a  b" gives 3.
    return static_cast<std::int64_t>(std::count(text.begin(), text.end(), ' ')) + 1;
}

void set_initial_prompt(Map& options, const std::string& prompt) {
    options.erase("initial_prompt");
    // An empty prompt removes the option instead of passing an empty string.
    if (!prompt.empty()) options.set("initial_prompt", prompt);
}

Value options_without_prompt(const Value& whispertranscribeconfig2) {
    // The deep copy leaves the shared options, and their prompt, untouched.
    Value options = whispertranscribeconfig2.deepcopy();
    set_initial_prompt(options.as_map(), "");
    return options;
}

std::string last_words(const std::string& text, std::int64_t count) {
    // Decoding to code points makes the walk split only at spaces, never inside a multi-byte
    // character.
    const std::u32string chars = unicode::decode(text);
    // Walk back from the end, collecting whole words until `count` are found.
    std::vector<std::u32string_view> words;
    std::size_t end = chars.size();
    while (end > 0 && static_cast<std::int64_t>(words.size()) < count) {
        while (end > 0 && unicode::is_space(chars[end - 1])) --end;
        std::size_t begin = end;
        while (begin > 0 && !unicode::is_space(chars[begin - 1])) --begin;
        // Runs of spaces produce no empty words: "one two  three " with count 2 gives "two three".
        if (begin < end) words.emplace_back(chars.data() + begin, end - begin);
        end = begin;
    }
    std::string joined;
    for (auto word = words.rbegin(); word != words.rend(); ++word) {
        if (!joined.empty()) joined += ' ';
        joined += unicode::encode(*word);
    }
    return joined;
}

Value turn_overlaps(const Value& piece, const Value& data, double finalallowed) {
    Value found = Value::list();
    // Overlap records are grouped by the channel number written as text; a channel without records
    // has no overlaps.
    const Value* records = data.at("overlap").find(std::to_string(piece.at("channel").as_int()));
    if (records == nullptr) return found;
    const std::string& speaker = piece.at("speaker").as_text();
    const Value& piece_start = piece.at("start");
    const Value& piece_end = piece.at("end");
    const double ps = piece_start.number();
    const double pe = piece_end.number();
    for (const Value& record : records->as_list()) {
        const Value* other = nullptr;
        if (record.at("speaker1").as_text() == speaker)
            other = &record.at("speaker2");
        else if (record.at("speaker2").as_text() == speaker)
            other = &record.at("speaker1");
        else
            continue;
        const Value& record_start = record.at("start");
        const Value& record_end = record.at("end");
        const double rs = record_start.number();
        const double re = record_end.number();
        const Value* from = nullptr;
        const Value* to = nullptr;
        // The overlap is the intersection of the two intervals: a piece from 10 to 20 and a record
        // from 18 to 25 give 18 to 20, 2 s. A record starting exactly at the piece's end is
        // excluded.
        if (ps <= rs && rs < pe) {
            from = &record_start;
            to = pe >= re ? &record_end : &piece_end;
        } else if (rs <= ps && ps < re) {
            from = &piece_start;
            to = re >= pe ? &piece_end : &record_end;
        } else {
            continue;
        }
        const double duration = to->number() - from->number();
        // Only overlaps longer than finalallowed are kept; "start" and "end" are copies of the
        // original Values, not recomputed numbers.
        if (duration > finalallowed) {
            found.push_back(
                Value::map({{"start", *from}, {"end", *to}, {"duration", duration}, {"speaker", *other}}));
        }
    }
    return found;
}

Value transcribe_turns(TranscriptionContext& ctx, const Value& turn2, const Value& whisperpromptconfig,
                       bool excludenotext, const Value& overlapconfig, const Value& data) {
    printft({Value("Starting Transcription..")}, {.ident = 0, .level = 2});
    Value dialog = Value::list();
    const std::size_t count = turn2.size();
    print_progress(0, count);

    const std::string prompt = fixed_prompt(whisperpromptconfig);
    // A `continue` of 0 or less links no pieces, so every prompt is the fixed one.
    const std::int64_t continue_words = whisperpromptconfig.at("continue").as_int();
    const bool contexclude = whisperpromptconfig.at("contexclude").truthy();
    const double finalallowed = overlapconfig.at("finalallowed").number();

    // What the workers read of each piece, taken out of the shared records beforehand. A piece that
    // continues a turn waits for its speaker's previous piece, whose last words its prompt carries.
    struct Piece {
        double start;
        double end;
        std::int64_t channel;
    };
    std::vector<Piece> pieces;
    pieces.reserve(count);
    std::vector<std::optional<std::size_t>> after;
    after.reserve(count);
    std::unordered_map<std::string, std::size_t> latest;  // each speaker's last piece so far
    for (const Value& piece : turn2.as_list()) {
        const std::string& speaker = piece.at("speaker").as_text();
        std::optional<std::size_t> previous;
        // A piece is linked only when it continues a turn and its speaker already had a piece.
        if (piece.at("cont").truthy() && continue_words > 0) {
            if (const auto last = latest.find(speaker); last != latest.end()) previous = last->second;
        }
        // Every piece becomes its speaker's latest, so a link always points at the immediately
        // preceding piece of that speaker.
        latest[speaker] = pieces.size();
        pieces.push_back({piece.at("start").number(), piece.at("end").number(), piece.at("channel").as_int()});
        after.push_back(previous);
    }

    // Both vectors are sized up front, so each job writes only its own slot.
    std::vector<audio::TurnTranscription> heard(count);
    std::vector<std::string> prompts(count);
    const auto work = [&](std::size_t i) {
        const Piece& piece = pieces[i];
        std::string piece_prompt = prompt;
        // A previous piece that heard nothing adds no words. With contexclude the fixed part is
        // dropped, so the prompt starts with " ... ".
        if (after[i] && !heard[*after[i]].text.empty()) {
            if (contexclude) piece_prompt.clear();
            piece_prompt += " ... " + last_words(heard[*after[i]].text, continue_words);
        }
        // Whatever the configuration holds there, each piece gets its own prompt.
        Value options = ctx.whispertranscribeconfig2.deepcopy();
        set_initial_prompt(options.as_map(), piece_prompt);
        heard[i] = transcribe_piece(ctx, options, piece.start, piece.end, piece.channel);
        prompts[i] = std::move(piece_prompt);
    };
    const auto finish = [&](std::size_t i) {
        print_progress(i + 1, count);
        const audio::TurnTranscription& t = heard[i];
        // Pieces are dropped when they heard no text and excludenotext is set, or when durtotal is
        // not positive; the dialog can therefore have fewer entries than turn2.
        if ((t.text.empty() && excludenotext) || !(t.durtotal.number() > 0)) return;
        const Value& piece = turn2.as_list()[i];
        dialog.push_back(dialog_entry({uuid4(), piece.at("channel"), piece.at("start"), piece.at("end"),
                                       piece.at("speaker"), turn_overlaps(piece, data, finalallowed), prompts[i]},
                                      t));
    };
    run_ordered_jobs(after, ctx.whisper.workers(), work, finish);

    // The shared options keep the last piece's prompt, as when the pieces ran one by one.
    if (count > 0) set_initial_prompt(ctx.whispertranscribeconfig2.as_map(), prompts.back());
    printft({Value("")}, {.ident = 0, .level = 3});
    printft({Value("..Transcription Done")}, {.ident = 0, .level = 1});
    return dialog;
}

}  // namespace veltrosan::pipeline
