/*
 * Turns a list of transcribed turns into call-level and per-speaker statistics held in Value maps,
 * and splits speaker labels into a name and trailing digits. calcdialog makes one pass over the
 * turns. For each turn it adds the duration and each score times that duration into the call
 * record, the speaker's record and their language maps. Only after the pass are the sums divided
 * by the summed durations, rounded and turned into trust. Records are changed in place through the
 * references that at() returns.
 */
#include "audio/stats.hpp"

#include <cmath>
#include <compare>
#include <initializer_list>

#include "core/numtext.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace veltrosan::audio {
namespace {

// Arithmetic that keeps the kinds of the records: integers stay integers, a double anywhere makes
// the result a double.
Value plus(const Value& a, const Value& b) {
    // Integer sums stay integers, so a record that only counted turns keeps integer figures; one
    // double term makes the slot a double from then on.
    if (a.is_int() && b.is_int()) return Value(a.as_int() + b.as_int());
    return Value(a.number() + b.number());
}

Value times(const Value& a, const Value& b) {
    if (a.is_int() && b.is_int()) return Value(a.as_int() * b.as_int());
    return Value(a.number() * b.number());
}

// The slot is replaced by a new Value rather than updated, so its kind can change from integer to
// double when the first double term arrives.
void add_to(const Value& record, std::string_view key, const Value& term) {
    Value& slot = record.at(key);
    slot = plus(slot, term);
}

bool is_zero(const Value& v) { return v.number() == 0.0; }

// Duration-weighted mean rounded to 3 decimals. Without any duration there is nothing to weigh:
// the figure is a zero of the sum's kind (the integer 0 when nothing was summed at all).
Value weighted_mean(const Value& sum, const Value& weight) {
    if (is_zero(weight)) return sum.is_int() ? Value(0) : Value(0.0);
    // With durations 2.0 and 3.0 and logprobs -0.5 and -0.2, the sum is -1.6 and the mean is -1.6
    // / 5.0 = -0.32.
    return Value(round_half_even(sum.number() / weight.number(), 3));
}

// Trust in percent from the already rounded mean log-probability, so that it matches the figure
// shown beside it. Without any duration there is no transcription to trust.
Value trust_from(const Value& rounded_logprob, const Value& weight) {
    if (is_zero(weight)) return rounded_logprob.is_int() ? Value(0) : Value(0.0);
    // Continuing that example, exp(-0.32) * 100 rounds to 72.61.
    return Value(round_half_even(std::exp(rounded_logprob.number()) * 100.0, 2));
}

// Rounds in place to 3 decimals; callers run this only after every sum that uses the field has
// been taken.
void round_fields(const Value& record, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        Value& slot = record.at(key);
        slot = round_value(slot, 3);
    }
}

void add_language(const Value& languages, const std::string& code, const Value& duration,
                  const Value& langprob) {
    Map& map = languages.as_map();
    // A language's entry starts with integer zeros, so its figures stay integers until a double
    // duration or probability is added.
    if (!map.contains(code)) map.set(code, Value::map({{"turns", 0}, {"duration", 0}, {"langprob", 0}}));
    const Value& entry = map.at(code);
    add_to(entry, "turns", 1);
    add_to(entry, "duration", duration);
    // langprob collects probability times duration; finish_languages later divides it by the
    // summed duration.
    add_to(entry, "langprob", times(langprob, duration));
}

void finish_languages(const Value& languages) {
    for (auto& [code, entry] : languages.as_map()) {
        // The division uses the entry's unrounded duration, because duration is rounded only on
        // the next line.
        entry.as_map().set("langprob", weighted_mean(entry.at("langprob"), entry.at("duration")));
        round_fields(entry, {"duration"});
    }
}

// Each speaker starts from integer zero sums and empty language and overlap maps, and gets a fresh
// uuid every time calcdialog rebuilds speakerdata.
Value new_speaker() {
    return Value::map({{"turns", 0},
                       {"duration", 0},
                       {"volumeorig", 0},
                       {"volumecorr", 0},
                       {"language", Value::map()},
                       {"nospeechprob", 0},
                       {"logprob", 0},
                       {"comratio", 0},
                       {"wordnumber", 0},
                       {"overlap", Value::map()},
                       {"uuid", uuid4()}});
}

void add_overlap(const Value& speaker, const Value& item) {
    Value& summary = speaker.at("overlap");
    // An empty overlap map means no overlap yet; the summary and its per-speaker map are made on
    // the first overlap item.
    if (summary.size() == 0) summary = Value::map({{"turns", 0}, {"duration", 0}, {"speaker", Value::map()}});
    const Value& duration = item.at("duration");
    add_to(summary, "turns", 1);
    add_to(summary, "duration", duration);
    Map& others = summary.at("speaker").as_map();
    const std::string& other = item.at("speaker").as_text();
    // Overlaps are also tallied per other speaker named in the item, counting items and their
    // durations.
    if (!others.contains(other)) others.set(other, Value::map({{"turns", 0}, {"duration", 0}}));
    add_to(others.at(other), "turns", 1);
    add_to(others.at(other), "duration", duration);
}

void finish_speaker(const Value& speaker) {
    Map& map = speaker.as_map();
    // Taken before any rounding, so every mean below divides by the full-precision duration.
    const Value duration = speaker.at("duration");
    for (std::string_view key : {"volumeorig", "volumecorr", "nospeechprob", "logprob"}) {
        map.set(key, weighted_mean(speaker.at(key), duration));
    }
    // Runs after logprob was replaced by its rounded mean, so trust agrees with the figure shown
    // beside it.
    map.set("trust", trust_from(speaker.at("logprob"), duration));
    map.set("comratio", weighted_mean(speaker.at("comratio"), duration));
    // Duration is rounded last, after all the means that divide by it.
    round_fields(speaker, {"duration"});
    finish_languages(speaker.at("language"));
    const Value& overlap = speaker.at("overlap");
    if (overlap.size() > 0) {
        round_fields(overlap, {"duration"});
        for (auto& [name, other] : overlap.at("speaker").as_map()) round_fields(other, {"duration"});
    }
}

}  // namespace

std::string calcdialog(const Value& data, const Value& speakerdata, const Value& dialog, bool fixround) {
    // The call's counters and language map are reset and speakerdata is cleared, so a second call
    // on the same dialog rebuilds the figures instead of adding to the previous ones.
    Map& call = data.as_map();
    for (std::string_view key : {"turns", "nospeechprob", "logprob", "comratio", "wordnumber"})
        call.set(key, 0);
    call.set("language", Value::map());
    speakerdata.as_map().clear();
    Value total_duration(0);

    for (const Value& turn : dialog.as_list()) {
        const Value& d = turn.at("duration");
        const std::string& name = turn.at("speaker").as_text();
        const std::string& language = turn.at("language").as_text();

        Map& speakers = speakerdata.as_map();
        if (!speakers.contains(name)) speakers.set(name, new_speaker());
        const Value& speaker = speakers.at(name);
        add_to(speaker, "turns", 1);
        add_to(speaker, "duration", d);
        add_to(speaker, "wordnumber", turn.at("wordnumber"));
        for (std::string_view key : {"volumeorig", "volumecorr", "nospeechprob", "logprob", "comratio"}) {
            add_to(speaker, key, times(turn.at(key), d));
        }
        add_language(speaker.at("language"), language, d, turn.at("langprob"));
        for (const Value& item : turn.at("overlap").as_list()) add_overlap(speaker, item);

        // The total is kept in a local, so the call's means divide by the unrounded sum.
        total_duration = plus(total_duration, d);
        add_to(data, "turns", 1);
        add_to(data, "wordnumber", turn.at("wordnumber"));
        for (std::string_view key : {"nospeechprob", "logprob", "comratio"}) {
            add_to(data, key, times(turn.at(key), d));
        }
        add_language(data.at("language"), language, d, turn.at("langprob"));

        // The sums above have taken the full-precision figures; the entry is rounded only for output.
        if (fixround) {
            round_fields(
                turn, {"start", "end", "volumeorig", "volumecorr", "gaintranscription", "volumetranscription",
                       "duration", "langprob", "nospeechprob", "logprob", "comratio"});
            for (const Value& item : turn.at("overlap").as_list())
                round_fields(item, {"start", "end", "duration"});
        }
    }

    call.set("nospeechprob", weighted_mean(data.at("nospeechprob"), total_duration));
    call.set("logprob", weighted_mean(data.at("logprob"), total_duration));
    // Reads the logprob that was just replaced by its rounded mean, as the speaker trust does.
    call.set("trust", trust_from(data.at("logprob"), total_duration));
    call.set("comratio", weighted_mean(data.at("comratio"), total_duration));
    call.set("durationtranscription", round_value(total_duration, 3));
    finish_languages(data.at("language"));
    // The call's overlap records are not summed here, only rounded per channel.
    for (auto& [channel, records] : data.at("overlap").as_map()) {
        for (const Value& record : records.as_list()) round_fields(record, {"start", "end", "duration"});
    }
    for (auto& [name, speaker] : speakerdata.as_map()) finish_speaker(speaker);

    // The longest language wins; among equal rounded durations the one heard first.
    std::string main;
    const Value* longest = nullptr;
    for (const auto& [code, entry] : data.at("language").as_map()) {
        const Value& duration = entry.at("duration");
        // Strictly greater keeps the earlier entry among equals; these durations were already
        // rounded by finish_languages, so lengths that differ only past 3 decimals tie.
        if (longest == nullptr || compare_numbers(duration, *longest) == std::partial_ordering::greater) {
            longest = &duration;
            main = code;
        }
    }
    // Empty when the dialog has no turns, since the language map then has no entries.
    return main;
}

std::pair<std::string, std::string> speakersplit(std::string_view speaker) {
    // Surrounding white space is trimmed before digits are sought, so "SPEAKER_01 " still splits
    // as ("SPEAKER_", "01").
    std::string trimmed = unicode::strip(speaker);
    // The label pattern does not reach across a line feed, so such a label is not split at all.
    if (trimmed.find('\n') != std::string::npos) return {std::string(speaker), ""};
    // Working on decoded code points lets any character to which digit_value gives a value count
    // as part of the number.
    std::u32string chars = unicode::decode(trimmed);
    std::size_t cut = chars.size();
    while (cut > 0 && unicode::digit_value(chars[cut - 1]) >= 0) --cut;
    // The digits decoded from valid sequences, so their encoding is the label's own tail bytes and
    // the name keeps its bytes exactly.
    std::string number = unicode::encode(std::u32string_view(chars).substr(cut));
    // With "42" the whole label is the number and the name is empty; with no trailing digits the
    // number is empty and the name is the trimmed label.
    return {trimmed.substr(0, trimmed.size() - number.size()), number};
}

}  // namespace veltrosan::audio
