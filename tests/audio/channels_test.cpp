#include "audio/channels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/dsp.hpp"
#include "console/printplus.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using namespace veltrosan::audio;
using veltrosan::testing::CaptureStdout;

namespace {

using Channels = std::vector<std::vector<float>>;

// Deterministic white noise in [-amp, amp): a stand-in for speech that is never silent.
std::vector<float> noise(std::size_t n, std::uint64_t seed, float amp = 0.3f) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    std::vector<float> out(n);
    for (auto& v : out) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float u = static_cast<float>(state >> 40) / 16777216.0f;
        v = amp * (2.0f * u - 1.0f);
    }
    return out;
}

std::vector<float> scaled(const std::vector<float>& x, float k) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = k * x[i];
    return out;
}

// Runs the correlation at the default limits with the pair lines captured.
struct Correlated {
    List records;
    std::string printed;
};
Correlated correlate(const Channels& waveform, int rate = 16000, double window = 5.0, double pearson = 0.65,
                     double silence = 0.0001, double crosstalk = 0.15) {
    CaptureStdout cap;
    Correlated out;
    out.records = dochannelcorrelation(waveform, rate, window, pearson, silence, crosstalk);
    out.printed = cap.text();
    return out;
}

// The single record of a two-channel call, in display form (keeps 0 and 0.0 apart).
std::string pair_record(const Channels& waveform, int rate = 16000, double window = 5.0,
                        double pearson = 0.65, double silence = 0.0001, double crosstalk = 0.15) {
    const Correlated c = correlate(waveform, rate, window, pearson, silence, crosstalk);
    EXPECT_EQ(c.records.size(), 1u);
    return c.records.empty() ? "" : c.records[0].str();
}

std::string record(double correlation, const std::string& crosstalk) {
    return "{'c1': 0, 'c2': 1, 'correlation': " + Value(correlation).str() + ", 'crosstalk': " + crosstalk +
           "}";
}

const std::string kNoActiveWindow = record(0.0, "0");

}  // namespace

TEST(ChannelCorrelation, SyntheticPairs) {
    const std::size_t n = 12 * 16000;  // two whole windows and a last one of 2 seconds
    const auto speech = noise(n, 1);
    const auto other = noise(n, 2);
    std::vector<float> offset(n, 0.5f);
    struct Case {
        const char* name;
        std::vector<float> b;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"identical", speech, record(1.0, "0.0")},
        {"inverted", scaled(speech, -1.0f), record(1.0, "0.0")},
        {"faint copy", scaled(speech, 0.1f), record(0.0, "1.0")},
        {"faint inverted copy", scaled(speech, -0.1f), record(0.0, "1.0")},
        {"copy above the crosstalk level", scaled(speech, 0.2f), record(1.0, "0.0")},
        {"one channel silent", std::vector<float>(n, 0.0f), record(0.0, "0.0")},
        {"constant level counts as silent", offset, record(0.0, "0.0")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pair_record({speech, c.b}), c.want) << c.name;
    }

    // The level ratio is the quieter channel's over the louder one's, whichever channel that is.
    EXPECT_EQ(pair_record({scaled(speech, 0.1f), speech}), record(0.0, "1.0"));

    const Value unrelated = correlate({speech, other}).records[0];
    EXPECT_LT(unrelated["correlation"].as_float(), 0.05);
    EXPECT_TRUE(unrelated["crosstalk"].is_float());
    EXPECT_EQ(unrelated["crosstalk"].as_float(), 0.0);
}

TEST(ChannelCorrelation, NoActiveWindowGivesIntegerZero) {
    const auto zeros = std::vector<float>(12 * 16000, 0.0f);
    EXPECT_EQ(pair_record({zeros, zeros}), kNoActiveWindow);
    // Shorter than one second: the only window is too short to say anything.
    const auto brief = noise(15999, 3);
    EXPECT_EQ(pair_record({brief, brief}), kNoActiveWindow);
    const auto second = noise(16000, 3);
    EXPECT_EQ(pair_record({second, second}), record(1.0, "0.0"));
}

TEST(ChannelCorrelation, MeanOverActiveWindows) {
    // Four windows of 5 s at 100 Hz: copies, a faint copy (crosstalk), one side silent, both silent.
    const std::size_t w = 500;
    const auto a = noise(4 * w, 4);
    std::vector<float> x(a), y(4 * w, 0.0f);
    for (std::size_t i = 0; i < w; ++i) y[i] = a[i];
    for (std::size_t i = w; i < 2 * w; ++i) y[i] = 0.1f * a[i];
    for (std::size_t i = 3 * w; i < 4 * w; ++i) x[i] = 0.0f;
    EXPECT_EQ(pair_record({x, y}, 100), record(0.333, "0.333"));
    // Two crosstalk windows of three active ones.
    for (std::size_t i = 2 * w; i < 3 * w; ++i) y[i] = 0.1f * a[i];
    EXPECT_EQ(pair_record({x, y}, 100), record(0.333, "0.667"));
}

TEST(ChannelCorrelation, LastPartialWindow) {
    // Windows of 500 samples at 100 Hz; the last window is a faint copy, so whether it is examined
    // shows in the record.
    for (const std::size_t total : {std::size_t{600}, std::size_t{599}}) {
        const auto a = noise(total, 5);
        std::vector<float> b(a);
        for (std::size_t i = 500; i < total; ++i) b[i] = 0.1f * a[i];
        EXPECT_EQ(pair_record({a, b}, 100), total == 600 ? record(0.5, "0.5") : record(1.0, "0.0")) << total;
    }
}

TEST(ChannelCorrelation, WindowSettings) {
    const auto a = noise(3 * 16000, 6);
    const Channels copies = {a, a};
    // Below one second every window is too short; below one sample there is no window at all.
    for (const double seconds : {0.5, 1e-9, 0.0, -2.0, std::nan("")}) {
        EXPECT_EQ(pair_record(copies, 16000, seconds), kNoActiveWindow) << seconds;
    }
    // Longer than the audio: one window over everything.
    for (const double seconds : {10.0, 1e300, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(pair_record(copies, 16000, seconds), record(1.0, "0.0")) << seconds;
    }
}

TEST(ChannelCorrelation, LimitsAreStrict) {
    // One window of 500 samples at 100 Hz.
    const auto a = noise(500, 7);
    const auto faint = scaled(a, 0.1f);
    const auto zeros = std::vector<float>(500, 0.0f);

    // A standard deviation equal to the silence limit is sound.
    const double sd = sample_std(faint);
    EXPECT_EQ(pair_record({zeros, faint}, 100, 5.0, 0.65, sd), record(0.0, "0.0"));
    EXPECT_EQ(pair_record({zeros, faint}, 100, 5.0, 0.65, std::nextafter(sd, 1.0)), kNoActiveWindow);

    // A coefficient equal to the Pearson limit, or a level ratio equal to the crosstalk limit,
    // is no crosstalk.
    const double r = *abs_pearson(a, faint);
    EXPECT_EQ(pair_record({a, faint}, 100, 5.0, r), record(1.0, "0.0"));
    EXPECT_EQ(pair_record({a, faint}, 100, 5.0, std::nextafter(r, 0.0)), record(0.0, "1.0"));
    const double ratio = rms(faint) / (rms(a) + 0.000001);
    EXPECT_EQ(pair_record({a, faint}, 100, 5.0, 0.65, 0.0001, ratio), record(1.0, "0.0"));
    EXPECT_EQ(pair_record({a, faint}, 100, 5.0, 0.65, 0.0001, std::nextafter(ratio, 1.0)),
              record(0.0, "1.0"));
}

TEST(ChannelCorrelation, ThreeChannelsInPairOrderAtAnyVerbosity) {
    const int verbose = verbosity();
    printplus(0);
    const auto a = noise(2 * 16000, 8);
    const Correlated c = correlate({a, a, noise(2 * 16000, 9)});
    printplus(verbose);

    EXPECT_EQ(c.printed, "Xi= 0, Yi= 1\nXi= 0, Yi= 2\nXi= 1, Yi= 2\n");
    ASSERT_EQ(c.records.size(), 3u);
    const std::vector<std::pair<int, int>> pairs = {{0, 1}, {0, 2}, {1, 2}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(c.records[k].map_ptr()->keys(),
                  (std::vector<std::string>{"c1", "c2", "correlation", "crosstalk"}));
        EXPECT_EQ(c.records[k]["c1"].as_int(), pairs[k].first);
        EXPECT_EQ(c.records[k]["c2"].as_int(), pairs[k].second);
    }
    EXPECT_EQ(c.records[0]["correlation"].as_float(), 1.0);
    EXPECT_LT(c.records[1]["correlation"].as_float(), 0.1);
    EXPECT_EQ(c.records[1]["correlation"], c.records[2]["correlation"]);
}

TEST(ChannelCorrelation, FewerThanTwoChannels) {
    for (const Channels& waveform : {Channels{noise(32000, 10)}, Channels{}}) {
        const Correlated c = correlate(waveform);
        EXPECT_TRUE(c.records.empty());
        EXPECT_EQ(c.printed, "");
    }
}

TEST(ChannelCorrelation, ChannelsOfDifferentLengthsAreRefused) {
    EXPECT_THROW(dochannelcorrelation({noise(100, 1), noise(99, 2)}, 100, 5.0, 0.65, 0.0001, 0.15),
                 std::invalid_argument);
    EXPECT_THROW(crosstalkremover({noise(100, 1), noise(99, 2)}, 100, 0.0001, 0.15, 0.65, 1000),
                 std::invalid_argument);
}

namespace {

// Runs the attenuation at the default limits.
CrosstalkResult remove_crosstalk(const Channels& waveform, std::int64_t ms = 100, int rate = 16000,
                                 double silence = 0.0001, double crosstalk = 0.15, double pearson = 0.65) {
    return crosstalkremover(waveform, ms, silence, crosstalk, pearson, rate);
}

using Counts = std::vector<CrosstalkCount>;

}  // namespace

namespace veltrosan::audio {
void PrintTo(const CrosstalkCount& c, std::ostream* os) { *os << "{" << c.channel << ": " << c.count << "}"; }
}  // namespace veltrosan::audio

TEST(Crosstalk, WindowLengthAndFirstWindow) {
    // Milliseconds become seconds before samples: 1001 ms is 16015 samples, not 16016.
    struct Case {
        std::int64_t ms;
        std::size_t window;
    };
    for (const Case& c : {Case{100, 1600}, Case{30, 480}, Case{1001, 16015}}) {
        for (const std::size_t total : {c.window, c.window + 1}) {
            const auto source = noise(total, 11);
            const Channels waveform = {source, scaled(source, 0.1f)};
            const CrosstalkResult out = remove_crosstalk(waveform, c.ms);
            // Exactly one sample more than a window gives the one window at 0.
            EXPECT_EQ(out.workdone, (total == c.window ? Counts{} : Counts{{1, 1}})) << c.ms << " " << total;
            EXPECT_EQ(out.samples[0], waveform[0]);
        }
    }
}

TEST(Crosstalk, GainProfileOfOneWindow) {
    // A single detected window: the leak is multiplied by 1 - 0.99 * Hann, which is exactly 1.0 at
    // both ends and about 0.01 at the centre.
    for (const auto& [ms, rate] : {std::pair<std::int64_t, int>{100, 16000}, {101, 1000}}) {
        const std::size_t window = static_cast<std::size_t>(ms * rate / 1000);
        const auto source = noise(window + 1, 12);
        const auto leak = scaled(source, -0.1f);  // opposite phase counts as well
        const CrosstalkResult out = remove_crosstalk({source, leak}, ms, rate);
        ASSERT_EQ(out.workdone, (Counts{{1, 1}}));
        const std::vector<float>& got = out.samples[1];
        const std::vector<float> hann = hann_window(window);
        for (std::size_t k = 0; k < window; ++k) {
            ASSERT_EQ(got[k], leak[k] * (1.0f - 0.99f * hann[k])) << k;
        }
        EXPECT_EQ(got[0], leak[0]);
        EXPECT_EQ(got[window - 1], leak[window - 1]);
        EXPECT_EQ(got[window], leak[window]);
        const std::size_t mid = window / 2;
        EXPECT_NEAR(got[mid] / leak[mid], window % 2 ? 0.01 : 0.0100009, 1e-6) << window;
    }
}

TEST(Crosstalk, ReceiverBelowTheSilenceLimitIsStillAttenuated) {
    const auto source = noise(1601, 22);
    const auto leak = scaled(source, 0.0001f);
    ASSERT_LT(sample_std(leak), 0.0001);
    EXPECT_EQ(remove_crosstalk({leak, source}).workdone, (Counts{{0, 1}}));
}

TEST(Crosstalk, LongLeakAndUntouchedTail) {
    const std::size_t total = 16000;
    const auto source = noise(total, 13);
    const auto leak = scaled(source, 0.1f);
    const CrosstalkResult out = remove_crosstalk({source, leak});
    // Windows start at 0, 800, ..., 13600; the one at 14400 would end on the last sample.
    EXPECT_EQ(out.workdone, (Counts{{1, 18}}));
    EXPECT_EQ(out.samples[0], source);
    const std::vector<float>& got = out.samples[1];
    for (std::size_t k = 15199; k < total; ++k) ASSERT_EQ(got[k], leak[k]) << k;
    EXPECT_NE(got[15198], leak[15198]);
    // Centres of consecutive windows fall to about 0.01, halfway between them about 0.505.
    for (std::size_t centre = 800; centre <= 14400; centre += 800) {
        EXPECT_NEAR(got[centre] / leak[centre], 0.0100009, 1e-6) << centre;
        if (centre < 14400) {
            EXPECT_NEAR(got[centre + 400] / leak[centre + 400], 0.505, 0.001) << centre;
        }
    }
}

TEST(Crosstalk, LeaksThatStay) {
    const std::size_t total = 4000;
    const auto source = noise(total, 14);
    struct Case {
        const char* name;
        Channels waveform;
    };
    const std::vector<Case> cases = {
        {"louder than the crosstalk level", {source, scaled(source, 0.2f)}},
        {"quiet but unrelated", {source, noise(total, 15, 0.02f)}},
        {"constant receiver", {source, std::vector<float>(total, 0.001f)}},
        {"silent source", {scaled(source, 0.0002f), scaled(source, 0.00002f)}},
        {"one channel", {scaled(source, 0.1f)}},
    };
    for (const auto& c : cases) {
        const CrosstalkResult out = remove_crosstalk(c.waveform);
        EXPECT_TRUE(out.workdone.empty()) << c.name;
        EXPECT_EQ(out.samples, c.waveform) << c.name;
    }
}

TEST(Crosstalk, LimitsAreStrict) {
    const std::size_t window = 1600;
    const auto source = noise(window + 1, 16, 0.01f);
    const auto leak = scaled(source, 0.1f);
    const std::span<const float> x(source.data(), window), y(leak.data(), window);
    const Channels waveform = {source, leak};

    // A source deviation equal to the silence limit is sound.
    const double sd = sample_std(x);
    EXPECT_EQ(remove_crosstalk(waveform, 100, 16000, sd).workdone, (Counts{{1, 1}}));
    EXPECT_TRUE(remove_crosstalk(waveform, 100, 16000, std::nextafter(sd, 1.0)).workdone.empty());
    // A level ratio equal to the crosstalk limit and a coefficient equal to the Pearson limit are not.
    const double ratio = rms(y) / (rms(x) + 0.000001);
    EXPECT_TRUE(remove_crosstalk(waveform, 100, 16000, 0.0001, ratio).workdone.empty());
    EXPECT_EQ(remove_crosstalk(waveform, 100, 16000, 0.0001, std::nextafter(ratio, 1.0)).workdone,
              (Counts{{1, 1}}));
    const double r = *abs_pearson(x, y);
    EXPECT_TRUE(remove_crosstalk(waveform, 100, 16000, 0.0001, 0.15, r).workdone.empty());
    EXPECT_EQ(remove_crosstalk(waveform, 100, 16000, 0.0001, 0.15, std::nextafter(r, 0.0)).workdone,
              (Counts{{1, 1}}));
}

TEST(Crosstalk, TwoSourcesIntoOneChannel) {
    const std::size_t total = 1601;
    const auto a = noise(total, 17);
    const auto b = noise(total, 18);
    std::vector<float> mix(total);
    for (std::size_t k = 0; k < total; ++k) mix[k] = 0.05f * a[k] + 0.05f * b[k];
    const CrosstalkResult out = remove_crosstalk({a, b, mix});
    EXPECT_EQ(out.workdone, (Counts{{2, 2}}));
    // The gains are those of a single source.
    const std::vector<float> hann = hann_window(1600);
    for (std::size_t k = 0; k < 1600; ++k)
        ASSERT_EQ(out.samples[2][k], mix[k] * (1.0f - 0.99f * hann[k])) << k;
    EXPECT_EQ(out.samples[0], a);
    EXPECT_EQ(out.samples[1], b);
}

TEST(Crosstalk, CountsInOrderOfFirstAttenuation) {
    // Channel 0 leaks into channel 1 first; from sample 1600 on, channel 1 leaks into channel 0.
    // Windows start at 0, 800 and 1600; the middle one mixes both halves and correlates weakly.
    const std::size_t total = 4000;
    const auto a = noise(total, 19);
    const auto b = noise(total, 20);
    std::vector<float> ch0(total), ch1(total);
    for (std::size_t k = 0; k < total; ++k) {
        ch0[k] = k < 1600 ? a[k] : 0.1f * b[k];
        ch1[k] = k < 1600 ? 0.1f * a[k] : b[k];
    }
    EXPECT_EQ(remove_crosstalk({ch0, ch1}).workdone, (Counts{{1, 1}, {0, 1}}));
}

TEST(Crosstalk, WindowsWithoutAStepAreSkippedWithAWarning) {
    const auto source = noise(3000, 21);
    const Channels waveform = {source, scaled(source, 0.1f)};
    const int verbose = verbosity();
    printplus(2);
    for (const auto& [ms, rate] :
         {std::pair<std::int64_t, int>{0, 16000}, {-100, 16000}, {1, 1000}, {1, 0}}) {
        CaptureStdout cap;
        const CrosstalkResult out = remove_crosstalk(waveform, ms, rate);
        const std::string printed = cap.text();
        EXPECT_TRUE(out.workdone.empty()) << ms;
        EXPECT_EQ(out.samples, waveform) << ms;
        EXPECT_EQ(printed.rfind("Warning, crosstalk_window of " + std::to_string(ms) + " ms", 0), 0u)
            << printed;
        EXPECT_EQ(printed.back(), '\n');
    }
    printplus(verbose);
    // The smallest window that can step, and windows far longer than the audio, work silently.
    for (const std::int64_t ms :
         {std::int64_t{2}, std::int64_t{1000000}, std::numeric_limits<std::int64_t>::max()}) {
        CaptureStdout cap;
        const CrosstalkResult out = remove_crosstalk(waveform, ms, 1000);
        EXPECT_EQ(cap.text(), "") << ms;
        EXPECT_EQ(out.samples[0], waveform[0]) << ms;
    }
}
