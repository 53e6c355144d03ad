#include "pipeline/audio_stages.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "audio/audioio.hpp"
#include "audio/channels.hpp"
#include "audio/resample.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "core/numtext.hpp"
#include "core/unicode.hpp"

namespace veltrosan::pipeline {
namespace {

void say(const std::string& text, int ident, int level, std::string end = "\n") {
    printft({Value(text)}, PrintOptions{ident, level, std::move(end)});
}

// Root mean square as single-precision arithmetic gives it: float32 squares, their mean rounded to
// float32, a float32 square root. The squares are summed in double so that long columns keep the
// precision the stored 3 decimals need.
double level(std::span<const float> x) {
    if (x.empty()) return 0.0;
    double sum = 0.0;
    for (float s : x) sum += static_cast<double>(s * s);
    const auto mean = static_cast<float>(sum / static_cast<double>(x.size()));
    return static_cast<double>(std::sqrt(mean));
}

double rounded_level(std::span<const float> x) { return round_half_even(level(x), 3); }

// Quantiles of the absolute sample values with linear interpolation between the order statistics
// around p * (n - 1), for several points at once and without copying or reordering the column.
// Magnitudes order as their bit patterns, so one pass counts the samples per bucket of the top
// bits, a second pass gathers only the buckets that hold a wanted rank, and a selection inside
// each gathered bucket gives the exact order statistic.
std::vector<double> abs_quantiles(std::span<const float> x, std::span<const double> points) {
    std::vector<double> out(points.size(), 0.0);
    if (x.empty()) return out;
    constexpr unsigned kShift = 15;  // 31 magnitude bits: 65536 buckets
    const auto magnitude = [](float s) { return std::bit_cast<std::uint32_t>(s) & 0x7fffffffu; };
    std::vector<std::uint64_t> first(std::size_t{1} << (31 - kShift), 0);
    for (float s : x) ++first[magnitude(s) >> kShift];
    std::uint64_t below = 0;
    for (std::uint64_t& c : first) below += std::exchange(c, below);  // rank of each bucket's smallest

    // The ranks the points need, and the buckets holding them.
    const std::size_t n = x.size();
    std::vector<std::pair<double, std::size_t>> where(points.size());  // fraction and low rank
    std::vector<std::size_t> ranks;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double h = points[i] * static_cast<double>(n - 1);
        const auto k = std::min(static_cast<std::size_t>(std::floor(h)), n - 1);
        where[i] = {h - static_cast<double>(k), k};
        ranks.push_back(k);
        if (h != static_cast<double>(k) && k + 1 < n) ranks.push_back(k + 1);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    const auto bucket_of = [&](std::size_t r) {
        return static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), r) - first.begin()) - 1;
    };
    std::vector<std::int32_t> slot(first.size(), -1);
    std::vector<std::vector<std::uint32_t>> gathered;
    for (std::size_t r : ranks) {
        std::int32_t& at = slot[bucket_of(r)];
        if (at < 0) {
            at = static_cast<std::int32_t>(gathered.size());
            gathered.emplace_back();
        }
    }
    for (float s : x) {
        const std::uint32_t m = magnitude(s);
        if (const std::int32_t at = slot[m >> kShift]; at >= 0) gathered[static_cast<std::size_t>(at)].push_back(m);
    }

    // Ranks ascend, so each selection only searches above the one before it in the same bucket.
    std::map<std::size_t, float> value;
    std::vector<std::size_t> placed(gathered.size(), 0);
    for (std::size_t r : ranks) {
        const std::size_t b = bucket_of(r);
        auto& items = gathered[static_cast<std::size_t>(slot[b])];
        std::size_t& from = placed[static_cast<std::size_t>(slot[b])];
        const std::size_t local = r - first[b];
        std::nth_element(items.begin() + static_cast<std::ptrdiff_t>(from),
                         items.begin() + static_cast<std::ptrdiff_t>(local), items.end());
        from = local;
        value[r] = std::bit_cast<float>(items[local]);
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto [fraction, k] = where[i];
        const double low = value.at(k);
        out[i] = value.contains(k + 1) && fraction != 0.0 ? low + fraction * (value.at(k + 1) - low) : low;
    }
    return out;
}

// The good peak of the quantile walk: the quantile of the last point reached before the first
// step up by more than `maxchange`.
double walk_points(std::span<const float> x, const List& points, double maxchange) {
    if (points.empty()) return 0.0;
    std::vector<double> ps;
    ps.reserve(points.size());
    for (const Value& p : points) ps.push_back(p.number());
    const std::vector<double> peaks = abs_quantiles(x, ps);
    double peakgood = peaks[0];
    for (std::size_t i = 0; i + 1 < peaks.size(); ++i) {
        if (!(peaks[i + 1] <= peaks[i] * maxchange)) break;
        peakgood = peaks[i + 1];
    }
    return peakgood;
}

}  // namespace

Value new_data_record() {
    static const Value templ = Value::map({
        {"channel", Value::map()},
        {"turns", 0},
        {"volumeorig", Value::map()},
        {"gaincorr", Value::map()},
        {"volumecorr", Value::map()},
        {"durationtranscription", 0},
        {"language", Value::map()},
        {"mainlanguage", ""},
        {"nospeechprob", 0},
        {"logprob", 0},
        {"comratio", 0},
        {"trust", 0},
        {"wordnumber", 0},
        {"overlap", Value::map()},
    });
    return templ.deepcopy();
}

LoadedAudio loadaudio(const std::string& infile) {
    say("Loading Audio File..", 0, 2);
    // A decoding library that runs out of memory while it reads the file (for a header that asks for
    // more than is left) ends the run naming the file, as the columns that do not fit do below.
    const audio::AudioReader reader = [&] {
        try {
            return audio::AudioReader(infile);
        } catch (const std::bad_alloc&) {
            throw Refusal("audio file " + infile + " cannot be decoded in the memory left");
        }
    }();
    const std::int64_t totalsamples = reader.frames();
    const int rate_orig = reader.sample_rate();
    // The warnings come before any refusal, which they may explain. A file cut short still holds a
    // call worth processing, but not the whole call its header promised; a header that announces
    // less than the file holds is damaged.
    if (const auto announced = reader.announced_frames(); announced && *announced != totalsamples) {
        say("Warning, audio file " + visible(infile) + " decodes to " + std::to_string(totalsamples) +
                " frames where its header announces " + std::to_string(*announced) + "!",
            1, 1);
    }
    for (const std::string& warning : reader.warnings()) {
        say("Warning, audio file " + visible(infile) + " " + warning + "!", 1, 1);
    }

    if (totalsamples == 0) throw Refusal("audio file " + infile + " holds no sample frames");
    std::size_t rows = static_cast<std::size_t>(totalsamples);
    if (rate_orig != kWorkingRate) {
        const double ratio = static_cast<double>(kWorkingRate) / static_cast<double>(rate_orig);
        rows = static_cast<std::size_t>(static_cast<double>(totalsamples) * ratio);
        if (rows == 0) {
            throw Refusal("audio file " + infile + " is too short to resample from " +
                          std::to_string(rate_orig) + " Hz to any sample at 16000 Hz");
        }
    }

    LoadedAudio out;
    out.numchannels = static_cast<std::int64_t>(reader.channels());
    out.sample_rate = rate_orig;
    out.data = new_data_record();
    out.origin = Value::map({
        {"filein", unicode::replace_invalid_bytes(infile)},
        {"type", "audio"},
        {"numchannelsorig", out.numchannels},
        {"samplerateorig", rate_orig},
        {"volumeorig", Value::map()},
        {"durationorig", 0},
    });
    out.data.at("channel")["innumber"] = out.numchannels;
    say(std::to_string(out.numchannels) + " input audio channels found", 1, 2);

    try {
        if (rate_orig != kWorkingRate) {
            say("Sample Rate " + std::to_string(rate_orig) + " resampled to 16000", 1, 2);
            // One channel at a time, each resampled before the next is read: only one column at
            // the file's rate and its spectrum are ever held.
            out.waveform.reserve(reader.channels());
            for (std::size_t c = 0; c < reader.channels(); ++c) {
                out.waveform.push_back(audio::resample(reader.column(c), rows));
            }
            out.sample_rate = kWorkingRate;
        } else {
            out.waveform = reader.columns();
        }
    } catch (const std::bad_alloc&) {
        throw Refusal("audio file " + infile + " does not fit in memory: " +
                      std::to_string(totalsamples) + " frames at " + std::to_string(rate_orig) +
                      " Hz in " + std::to_string(out.numchannels) + " channel(s)");
    }
    out.origin["durationorig"] = static_cast<double>(totalsamples) / static_cast<double>(rate_orig);

    const Value volumeorig = out.origin.at("volumeorig");
    for (std::size_t c = 0; c < out.waveform.size(); ++c) volumeorig[std::to_string(c)] = rounded_level(out.waveform[c]);
    say("..Done", 0, 2);
    return out;
}

void groupchannels(Channels& waveform, int sample_rate, const Value& multiplechannel, const Value& data) {
    const Value& mc = multiplechannel;
    if (waveform.size() <= 1 || !mc.at("docheck_correlation").truthy()) return;

    say("Start Correlation Checking..", 0, 2);
    const List records = audio::dochannelcorrelation(
        waveform, sample_rate, mc.at("correlation_window").number(), mc.at("pearsoncorrelation_limit").number(),
        mc.at("silence_limit").number(), mc.at("crosstalk_limit").number());

    // Groups take the qualifying pairs in the order received and are never merged: a pair that
    // touches two groups joins the first, and its other channel then feeds both.
    struct Group {
        std::vector<std::int64_t> channel;
        List correlation;
        bool holds(std::int64_t c) const { return std::find(channel.begin(), channel.end(), c) != channel.end(); }
    };
    std::vector<Group> groups;
    const double mix = mc.at("pearsoncorrelation_mix").number();
    for (const Value& record : records) {
        if (!(record.at("correlation").number() >= mix)) continue;
        const std::int64_t c1 = record.at("c1").as_int();
        const std::int64_t c2 = record.at("c2").as_int();
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.holds(c1) || g.holds(c2); });
        if (group == groups.end()) {
            groups.push_back({{c1, c2}, {record}});
            continue;
        }
        for (std::int64_t c : {c1, c2}) {
            if (!group->holds(c)) group->channel.push_back(c);
        }
        group->correlation.push_back(record);
    }
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(waveform.size()); ++c) {
        const bool grouped = std::any_of(groups.begin(), groups.end(), [c](const Group& g) { return g.holds(c); });
        if (!grouped) groups.push_back({{c}, {}});
    }

    say(std::to_string(groups.size()) + " Independent Channels Found", 1, 2);
    const Value channel = data.at("channel");
    channel["outnumber"] = static_cast<std::int64_t>(groups.size());
    const Value out = Value::map();
    channel["out"] = out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Value entry = Value::map({{"in", Value::list()}, {"correlation", Value::list()}});
        out[std::to_string(i)] = entry;
        say("Independent Channel " + std::to_string(i) + " with Input Channels", 1, 2, "");
        for (std::int64_t c : groups[i].channel) {
            entry.at("in").push_back(c);
            std::string blank_number = " ";
            blank_number += std::to_string(c);
            printvb({Value(blank_number)}, PrintOptions{0, 2, ""});
        }
        say("", 0, 2);
        for (const Value& record : groups[i].correlation) {
            entry.at("correlation").push_back(record);
            say("Channels=[" + record.at("c1").str() + "," + record.at("c2").str() +
                    "] Correlation=" + record.at("correlation").str() + " Crosstalk=" + record.at("crosstalk").str(),
                2, 3);
        }
    }

    // Output channels: a one-channel group keeps its column (such a channel is in no other group),
    // a larger group is the float32 mean of its columns summed in group order.
    const std::size_t rows = waveform[0].size();
    Channels merged;
    merged.reserve(groups.size());
    for (const Group& g : groups) {
        if (g.channel.size() == 1) {
            merged.push_back(std::move(waveform[static_cast<std::size_t>(g.channel[0])]));
            continue;
        }
        std::vector<float> mean(rows, 0.0f);
        for (std::int64_t c : g.channel) {
            const auto& column = waveform[static_cast<std::size_t>(c)];
            for (std::size_t r = 0; r < rows; ++r) mean[r] += column[r];
        }
        const auto count = static_cast<float>(g.channel.size());
        for (float& v : mean) v /= count;
        merged.push_back(std::move(mean));
    }
    waveform = std::move(merged);

    if (mc.at("docrosstalk_correction").truthy()) crosstalkstage(waveform, sample_rate, mc);
}

void crosstalkstage(Channels& waveform, int sample_rate, const Value& multiplechannel) {
    const Value& mc = multiplechannel;
    say("Start Crosstalk Removal..", 0, 2);
    audio::CrosstalkResult result = audio::crosstalkremover(
        waveform, mc.at("crosstalk_window").as_int(), mc.at("silence_limit").number(),
        mc.at("crosstalk_limit").number(), mc.at("pearsoncorrelation_limit").number(), sample_rate);
    waveform = std::move(result.samples);
    if (result.workdone.empty()) say("No Crosstalk detected", 1, 3);
    // A fixed 0.05 s per counted window, whatever the window length.
    for (const audio::CrosstalkCount& c : result.workdone) {
        say("Channel " + std::to_string(c.channel) + " with " + Value(static_cast<double>(c.count) * 0.05).str() +
                " seconds corrected",
            1, 3);
    }
    say("..Done", 0, 2);
}

void prenormalize(const Channels& waveform, Channels& waveform2, std::size_t cn, const Value& levelnormalize,
                  const Value& data) {
    const Value& ln = levelnormalize;
    const std::string key = std::to_string(cn);
    data.at("volumeorig")[key] = rounded_level(waveform.at(cn));
    say("Starting Audio Normalization for Channel " + key + "..", 0, 1);

    std::vector<float>& x = waveform2.at(cn);
    Value gaincorr = 1;
    if (ln.at("dopre").truthy()) {
        const double pre_gain = ln.at("pre_gain").number();
        const double pre_quantile = ln.at("pre_quantile").number();
        double peakgood = 0.0;
        if (pre_quantile == 0.0 && pre_gain == 0.0) {
            peakgood = walk_points(x, ln.at("pre_points").as_list(), ln.at("pre_change").number());
        } else if (pre_gain == 0.0) {
            peakgood = abs_quantiles(x, std::array{pre_quantile})[0];
        }
        if (pre_gain == 0.0) {
            if (peakgood > 0.0) gaincorr = round_half_even(ln.at("pre_peak").number() / peakgood, 3);
        } else {
            gaincorr = ln.at("pre_gain");
        }
        const double gain = gaincorr.number();
        for (float& s : x) s = static_cast<float>(std::clamp(static_cast<double>(s) * gain, -1.0, 1.0));
    }
    data.at("gaincorr")[key] = round_half_even(gaincorr.number(), 3);
    data.at("volumecorr")[key] = rounded_level(x);
    say("..Done", 0, 1);
}

}  // namespace veltrosan::pipeline
