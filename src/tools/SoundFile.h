#pragma once
// A sound file read whole into the voice's format: mono 48 kHz floats. Whatever libsndfile reads
// (WAV, FLAC and more); several channels are mixed down, other rates are converted with
// libsamplerate.
#include <string>
#include <vector>

#include "core/Expected.h"

namespace quaverly {

struct SoundFile {
    static constexpr int sampleRate = 48000;
    // Longer files are refused rather than held in memory whole.
    static constexpr double maximumSeconds = 3600;

    std::vector<float> samples;  // mono, sampleRate
    int fileRate = 0;            // the rate the file was recorded at
    int fileChannels = 0;

    // The samples, or a text that says why not (no such file, not a sound file, empty, too long,
    // the rate cannot be converted).
    static Expected<SoundFile, std::string> load(const std::string& path);
};

}  // namespace quaverly
