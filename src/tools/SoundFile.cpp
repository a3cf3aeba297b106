/*
 * Loads a sound file in one pass: open and check it, read all frames, average the channels to
 * mono, and convert the rate if it is not already 48 kHz. Each failure returns a text that starts
 * with the path.
 */
#include "tools/SoundFile.h"

#include <memory>

#include <samplerate.h>
#include <sndfile.h>

namespace quaverly {

namespace {

struct CloseFile {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

Expected<SoundFile, std::string> SoundFile::load(const std::string& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseFile> file(sf_open(path.c_str(), SFM_READ, &info));
    // With no handle to ask, a null argument fetches the error of the failed open.
    if (!file) return Unexpected{path + ": " + sf_strerror(nullptr)};
    if (info.channels <= 0 || info.samplerate <= 0) return Unexpected{path + ": not a sound file"};
    if (info.frames <= 0) return Unexpected{path + ": the file holds no sound"};
    // Checked before the buffer below is allocated, as its size follows from the frame count.
    if (double(info.frames) / info.samplerate > maximumSeconds)
        return Unexpected{path + ": longer than an hour; cut it shorter"};

    std::vector<float> interleaved(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t framesRead = sf_readf_float(file.get(), interleaved.data(), info.frames);
    if (framesRead <= 0) return Unexpected{path + ": could not be read: " + sf_strerror(file.get())};

    SoundFile sound;
    sound.fileRate = info.samplerate;
    sound.fileChannels = info.channels;
    // Sized by the frames actually read, which can be fewer than the header announced.
    std::vector<float> mono(static_cast<std::size_t>(framesRead));
    for (std::size_t frame = 0; frame < mono.size(); ++frame) {
        float sum = 0;
        for (int channel = 0; channel < info.channels; ++channel)
            sum += interleaved[frame * std::size_t(info.channels) + std::size_t(channel)];
        // Averaging keeps the mix within the range of its channels: 0.8 and 0.4 give 0.6, where a
        // sum would give 1.2.
        mono[frame] = sum / float(info.channels);
    }
    if (info.samplerate == sampleRate) {
        sound.samples = std::move(mono);
        return sound;
    }

    const double ratio = double(sampleRate) / info.samplerate;
    if (!src_is_valid_ratio(ratio))
        return Unexpected{path + ": a rate of " + std::to_string(info.samplerate) + " Hz cannot be converted to 48000 Hz"};
    // The 16 extra frames leave room for rounding: 24000 frames at 24000 Hz have ratio 2 and get
    // 48016.
    sound.samples.resize(std::size_t(double(mono.size()) * ratio) + 16);
    SRC_DATA conversion{};
    conversion.data_in = mono.data();
    conversion.input_frames = long(mono.size());
    conversion.data_out = sound.samples.data();
    conversion.output_frames = long(sound.samples.size());
    conversion.src_ratio = ratio;
    if (const int error = src_simple(&conversion, SRC_SINC_MEDIUM_QUALITY, 1); error != 0)
        return Unexpected{path + ": could not convert " + std::to_string(info.samplerate) + " Hz to 48000 Hz: " +
                          src_strerror(error)};
    // Drops the unused tail, which would otherwise play as silence.
    sound.samples.resize(std::size_t(conversion.output_frames_gen));
    if (sound.samples.empty()) return Unexpected{path + ": the file holds no sound"};
    return sound;
}

}  // namespace quaverly
