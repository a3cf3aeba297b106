// What the engine does to the sound itself: a tone through a drifting singer keeps its level up
// to 10 kHz, holes and skips fade instead of clicking, and the dynamics hold a loud voice under its
// ceiling without touching a quiet one or ducking the other singer.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "audio/VoiceDynamics.h"
#include "audio/VoiceSimulation.h"

namespace quaverly {
namespace {

using test::VoiceSimulation;
constexpr std::int64_t ms = VoiceSimulation::millisecond;
constexpr std::int64_t second = 1000 * ms;

double rms(const float* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

// The amplitude of the component nearest `hertz` (a windowless DFT bin over a whole number of cycles
// is exact enough for these long windows).
double amplitudeAt(const std::vector<float>& samples, std::size_t from, std::size_t count, double hertz) {
    std::complex<double> sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[from + i]) * std::polar(1.0, -2 * M_PI * hertz * double(i) / 48000.0);
    return 2 * std::abs(sum) / double(count);
}

VoiceSimulation::Singer toneSinger(double rate, double amplitude, double hertz, std::uint32_t slot = 0) {
    VoiceSimulation::Singer s;
    s.slot = slot;
    s.rate = rate;
    s.voice = [amplitude, hertz](std::uint64_t index) {
        return float(amplitude * std::sin(2 * M_PI * hertz * double(index) / 48000.0));
    };
    return s;
}

TEST(VoiceSound, AToneThroughADriftingSingerKeepsItsLevelUpTo10kHz) {
    for (const double rate : {0.998, 1.002}) {
        for (const double hertz : {1000.0, 10000.0}) {
            SCOPED_TRACE(std::to_string(hertz) + " Hz, sender rate " + std::to_string(rate));
            VoiceSimulation sim;
            sim.engine.setVocalGain(0.0f, 0);
            sim.singers.push_back(toneSinger(rate, 0.1, hertz));
            sim.run(10 * second);
            std::vector<float> out;
            sim.run(2 * second, &out);
            EXPECT_EQ(sim.engine.figures(0).holeEvents, 0u);
            const double level = rms(out.data(), out.size());
            EXPECT_NEAR(20 * std::log10(level / (0.1 / std::sqrt(2.0))), 0.0, 0.5) << "rms " << level;
            // The pitch moves by the drift and nothing else.
            const double played = hertz * rate;
            EXPECT_GT(amplitudeAt(out, 0, 4800, played), 0.09);
        }
    }
}

// The largest step between neighbouring samples around a hole: a tone of 0.3 at 440 Hz moves at
// most 0.017 a sample; a cut to or from zero would jump by up to 0.3.
float largestJump(const std::vector<float>& out) {
    float jump = 0;
    std::size_t at = 0;
    for (std::size_t i = 1; i < out.size(); ++i)
        if (std::fabs(out[i] - out[i - 1]) > jump) jump = std::fabs(out[i] - out[i - 1]), at = i;
    if (jump > 0.05f) {
        std::string around;
        for (std::size_t i = at > 8 ? at - 8 : 0; i < std::min(out.size(), at + 8); ++i) around += std::to_string(out[i]) + " ";
        ADD_FAILURE() << "jump of " << jump << " at frame " << at << ": " << around;
    }
    return jump;
}

TEST(VoiceSound, HolesAndSkipsFadeInsteadOfClicking) {
    struct Case {
        const char* what;
        VoiceSimulation::Lateness lateness;
    };
    const Case cases[] = {
        {"a lost packet's frames passed over", [](std::uint64_t s) { return s == 400 ? 40 * ms : std::int64_t(0); }},
        {"the buffer running dry and holding", [](std::uint64_t s) { return s >= 400 && s < 404 ? 25 * ms : std::int64_t(0); }},
        {"a stall long enough to give up", [](std::uint64_t s) { return s >= 400 && s < 420 ? 120 * ms : std::int64_t(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceSimulation sim;
        sim.engine.setVocalGain(0.0f, 0);
        auto singer = toneSinger(1.0, 0.3, 440);
        singer.lateness = c.lateness;
        sim.singers.push_back(singer);
        sim.run(1 * second);
        std::vector<float> out;
        sim.run(3 * second, &out);
        EXPECT_GE(sim.engine.figures(0).holeEvents, 1u) << "the case makes a hole";
        EXPECT_LT(largestJump(out), 0.05f);
    }
}

TEST(VoiceSound, TheCompressorHoldsALoudVoiceUnderItsCeilingAndLeavesAQuietOneAlone) {
    const std::size_t n = 48000;
    std::vector<float> loud(n), quiet(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float s = float(std::sin(2 * M_PI * 300.0 * double(i) / 48000.0));
        loud[i] = 0.5f * s;      // +24 dB would make it 8 times full scale
        quiet[i] = 0.01f * s;    // +12 dB: -28 dBFS, well under the knee
    }
    VoiceDynamics hard(24.0f), gentle(12.0f);
    hard.process(loud);
    gentle.process(quiet);
    float loudPeak = 0, quietPeak = 0;
    for (std::size_t i = 4800; i < n; ++i) {
        loudPeak = std::max(loudPeak, std::fabs(loud[i]));
        quietPeak = std::max(quietPeak, std::fabs(quiet[i]));
    }
    EXPECT_LE(loudPeak, VoiceDynamics::ceiling * 1.05f);
    EXPECT_GE(loudPeak, VoiceDynamics::ceiling * 0.8f) << "held near the ceiling, not crushed";
    EXPECT_NEAR(quietPeak, 0.01f * 3.981f, 0.0005f) << "the boost is heard as set";
    // Held steady on a steady tone: no pumping from peak to peak.
    float low = 1, high = 0;
    for (std::size_t start = 24000; start + 160 <= n; start += 160) {
        float peak = 0;
        for (std::size_t i = start; i < start + 160; ++i) peak = std::max(peak, std::fabs(loud[i]));
        low = std::min(low, peak);
        high = std::max(high, peak);
    }
    EXPECT_LT(high / low, 1.06f);
}

TEST(VoiceSound, OneSingersPeaksDoNotDuckTheOther) {
    // Singer 1 sings softly at 440 Hz; singer 2 sings at full boost at 2 kHz, or not at all.
    auto soft440 = [](VoiceSimulation& sim) {
        sim.engine.setVocalGain(0.0f, 0);
        sim.singers.push_back(toneSinger(1.0, 0.05, 440, 0));
    };
    VoiceSimulation alone, together;
    soft440(alone);
    soft440(together);
    together.engine.setVocalGain(24.0f, 1);
    together.singers.push_back(toneSinger(1.0, 0.9, 2000, 1));
    std::vector<float> a, b;
    alone.run(2 * second);
    together.run(2 * second);
    alone.run(1 * second, &a);
    together.run(1 * second, &b);
    const double softAlone = amplitudeAt(a, 0, 48000, 440);
    const double softTogether = amplitudeAt(b, 0, 48000, 440);
    EXPECT_NEAR(20 * std::log10(softTogether / softAlone), 0.0, 0.5);
    float peak = 0;
    for (float x : b) peak = std::max(peak, std::fabs(x));
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(peak, 0.4f);
}

}  // namespace
}  // namespace quaverly
