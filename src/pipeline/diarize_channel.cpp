/*
 * Diarizes one output channel and shapes the result for the rest of the call. The diarizer's turns
 * are renamed per channel, and its voice profiles are copied as float lists into the voiceprint
 * map shared by all channels. The turns are then listed on the console. channel_overlaps pairs
 * every turn with every later one through common_stretch, and its records are filed in data's
 * overlap map. All times are printed through listing_head and two_decimals.
 */
#include "pipeline/diarize_channel.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "console/printplus.hpp"

namespace veltrosan::pipeline {

namespace {

void say(const std::string& text, int ident, int level) { printft({text}, {.ident = ident, .level = level}); }

struct Span {
    double start;
    double end;
};

// The stretch two turns share (A first in the list); none when they only touch or lie apart.
std::optional<Span> common_stretch(const Span& a, const Span& b) {
    // A starts no later than B and runs past B's start, so the shared part runs from B's start to
    // the earlier end. For example, A 1–5 and B 3–4 give 3–4. Equal starts land here, so a pair is
    // never taken twice.
    if (a.start <= b.start && a.end > b.start) return Span{b.start, a.end > b.end ? b.end : a.end};
    // The mirror case, with B strictly first.
    if (b.start < a.start && b.end > a.start) return Span{a.start, b.end > a.end ? a.end : b.end};
    return std::nullopt;
}

}  // namespace

std::string channel_speaker_name(std::int64_t cn, std::string_view label) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%02lld", static_cast<long long>(cn));
    std::string name = "SPEAKER_";
    name += digits;
    name += label;
    return name;
}

std::string two_decimals(double seconds) {
    // 309 integer digits at most, a point, two decimals and a sign.
    std::array<char, 400> buf;
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed, 2);
    // Only a buffer too small could make to_chars fail here.
    if (ec != std::errc()) throw std::logic_error("two_decimals: buffer too small");
    return std::string(buf.data(), end);
}

std::string listing_head(std::size_t number, double start, double end, double length) {
    return std::to_string(number) + ", " + two_decimals(start) + ", " + two_decimals(end) + ", " +
           two_decimals(length);
}

Value channel_overlaps(const Value& dziter) {
    const List& turns = dziter.as_list();
    std::vector<Span> spans;
    spans.reserve(turns.size());
    // The speakers stay in `turns` and are read back by index, so `spans` must keep the list's
    // order.
    for (const Value& t : turns) spans.push_back({t.at("start").number(), t.at("end").number()});

    Value records = Value::list();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // Each unordered pair is checked once, which is quadratic in the turn count. Because j
        // starts after i, speaker1 always comes from the earlier turn in the list.
        for (std::size_t j = i + 1; j < spans.size(); ++j) {
            const std::optional<Span> common = common_stretch(spans[i], spans[j]);
            if (!common) continue;
            records.push_back(Value::map({{"start", common->start},
                                          {"end", common->end},
                                          {"duration", common->end - common->start},
                                          {"speaker1", turns[i].at("speaker")},
                                          {"speaker2", turns[j].at("speaker")}}));
        }
    }
    return records;
}

Value diarize_output_channel(std::int64_t cn, std::span<const float> samples,
                             const Value& diarization_onnxconfig, const Value& voiceprint, const Value& data,
                             const ChannelDiarizer& diarize) {
    const std::string channel = std::to_string(cn);
    say("Starting Diarization Channel " + channel + "..", 0, 1);
    // The diarizer runs before anything is added to `voiceprint` or `data`, so a throw leaves both
    // untouched for this channel.
    const diarization::Diarization dz = diarize(samples, diarization_onnxconfig);

    Value dziter = Value::list();
    for (const Value& turn : dz.cronologia_final.as_list()) {
        dziter.push_back(Value::map({{"speaker", channel_speaker_name(cn, turn.at("speaker").str())},
                                     {"start", turn.at("start").number()},
                                     {"end", turn.at("end").number()},
                                     {"channel", cn}}));
    }
    // `voiceprint` is shared by every channel. The channel prefix in each name keeps the channels'
    // labels from colliding.
    Map& prints = voiceprint.as_map();
    for (const auto& [label, embedding] : dz.banco_perfis_voz.as_map()) {
        Value floats = Value::list();
        for (const Value& x : embedding.as_list()) floats.push_back(x.number());
        prints.set(channel_speaker_name(cn, label), std::move(floats));
    }

    say("Diarization Segments " + std::to_string(dziter.size()), 1, 3);
    say("Diarization Segments Detail:", 1, 4);
    std::size_t number = 0;
    for (const Value& turn : dziter.as_list()) {
        const double start = turn.at("start").as_float();
        const double end = turn.at("end").as_float();
        // Turns are numbered from 1. For example, a turn from 2.1 to 3.5 on channel 1 with label
        // "00" prints "1, 2.10, 3.50, 1.40, SPEAKER_0100".
        say(listing_head(++number, start, end, end - start) + ", " + turn.at("speaker").as_text(), 2, 4);
    }

    Value dataoverlap = channel_overlaps(dziter);
    // A channel without overlaps leaves no key. Otherwise the key is the channel number as decimal
    // text, such as "0", and `data["overlap"]` must already hold a map.
    if (dataoverlap.size() > 0) data.at("overlap").as_map().set(channel, std::move(dataoverlap));
    say(".. Diarization Done", 0, 1);
    return dziter;
}

}  // namespace veltrosan::pipeline
