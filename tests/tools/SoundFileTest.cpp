// Sound files read into the voice's format: the rate converted, channels mixed down, and every
// file that cannot be sung refused with a reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sndfile.h>
#include <unistd.h>

#include "tools/SoundFile.h"

namespace quaverly {
namespace {

// Every test starts with an empty directory of its own and deletes it afterwards. The process id
// in the path keeps test programs that run side by side from deleting each other's files.
class SoundFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() / ("quaverly-soundfile-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Writes `frames` frames; `sample(frame, channel)` gives each value.
    std::string write(const std::string& name, int format, int rate, int channels, long frames,
                      const std::function<float(long, int)>& sample) {
        const std::string path = (directory_ / name).string();
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. The path is returned even so, and the load that follows then reports
        // its own error.
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        if (!file) return path;
        // Samples are interleaved: in a stereo file, frame 3 of channel 1 goes to index 3 * 2 + 1
        // = 7.
        std::vector<float> samples(std::size_t(frames * channels));
        for (long frame = 0; frame < frames; ++frame)
            for (int channel = 0; channel < channels; ++channel)
                samples[std::size_t(frame * channels + channel)] = sample(frame, channel);
        sf_writef_float(file, samples.data(), frames);
        // Closing completes the file on disk, so it has to happen before the path is handed to
        // SoundFile::load.
        sf_close(file);
        return path;
    }

    std::filesystem::path directory_;
};

// Rising zero crossings per second over the middle of the samples.
double pitch(const std::vector<float>& samples) {
    // Only the middle half is counted, which keeps whatever the rate conversion does at the two
    // ends out of the result. For 48000 samples that is 12000 to 36000; a 440 Hz tone crosses
    // about 220 times there, and 220 * 48000 / 24000 gives 440. One crossing more or less shifts
    // the result by 2 Hz, still inside the 3 Hz allowed for the lowest tone tested, 300 Hz.
    const std::size_t first = samples.size() / 4, last = samples.size() * 3 / 4;
    int crossings = 0;
    for (std::size_t i = first + 1; i < last; ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    return crossings * double(SoundFile::sampleRate) / double(last - first);
}

TEST_F(SoundFileTest, EveryRateAndLayoutBecomes48kHzMonoAtItsPitch) {
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
        double hertz;
    };
    for (const Case& c : {Case{"same.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 440.0},
                          Case{"cd.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 1000.0},
                          Case{"phone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 300.0},
                          Case{"studio.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 96000, 2, 2000.0}}) {
        // One second at the file's own rate, so each case should come out near 48000 samples
        // whatever it started with.
        const long frames = c.rate;  // one second
        const std::string path = write(c.name, c.format, c.rate, c.channels, frames, [&](long frame, int) {
            return 0.5f * float(std::sin(2 * std::numbers::pi * c.hertz * double(frame) / c.rate));
        });
        auto sound = SoundFile::load(path);
        ASSERT_TRUE(sound) << c.name << ": " << sound.error();
        EXPECT_EQ(sound->fileRate, c.rate) << c.name;
        EXPECT_EQ(sound->fileChannels, c.channels) << c.name;
        EXPECT_NEAR(double(sound->samples.size()), 48000.0, 48.0) << c.name;
        EXPECT_NEAR(pitch(sound->samples), c.hertz, c.hertz * 0.01) << c.name;
        // Both channels of the stereo cases carry the same tone, so averaging them keeps the peak
        // at 0.5, while plain adding would double it.
        float peak = 0;
        for (float s : sound->samples) peak = std::max(peak, std::fabs(s));
        EXPECT_NEAR(peak, 0.5f, 0.03f) << c.name << ": the level is kept";
    }
}

TEST_F(SoundFileTest, ChannelsAreMixedDown) {
    // Left and right in opposite phase cancel; a sound on one side only comes out at half level.
    const std::string opposite = write("opposite.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 4800,
                                       [](long, int channel) { return channel == 0 ? 0.5f : -0.5f; });
    auto cancelled = SoundFile::load(opposite);
    ASSERT_TRUE(cancelled) << cancelled.error();
    // Exact comparison works here: 0.5 and -0.5 add up to zero without rounding, and the file is
    // already at 48000.
    for (float s : cancelled->samples) ASSERT_EQ(s, 0.0f);
    const std::string left = write("left.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 4800,
                                   [](long, int channel) { return channel == 0 ? 0.5f : 0.0f; });
    auto halved = SoundFile::load(left);
    ASSERT_TRUE(halved) << halved.error();
    // (0.5 + 0) / 2 = 0.25.
    EXPECT_FLOAT_EQ(halved->samples[100], 0.25f);
}

TEST_F(SoundFileTest, WhatCannotBeSungIsRefusedWithAReason) {
    const std::string text = (directory_ / "notes.txt").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(text) << "not a sound\n";
    // With zero frames the sample function is never called, and the result is a valid sound file
    // without any audio in it.
    const std::string empty = write("empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 0, [](long, int) { return 0.0f; });
    struct Case {
        std::string path;
        std::string reason;
    };
    for (const Case& c : {Case{(directory_ / "missing.wav").string(), "No such file"},
                          Case{text, "not recognised"},
                          Case{empty, "holds no sound"}}) {
        auto sound = SoundFile::load(c.path);
        ASSERT_FALSE(sound) << c.path;
        // The message has to name the file as well as the reason.
        EXPECT_NE(sound.error().find(c.path), std::string::npos) << sound.error();
        EXPECT_NE(sound.error().find(c.reason), std::string::npos) << sound.error();
    }
}

}  // namespace
}  // namespace quaverly
