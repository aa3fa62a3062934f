/*
 * Suppresses noise in place by resampling each channel to an internal rate, running the Speex
 * preprocessor over whole frames there, and resampling back. The constructor builds one set of
 * states per channel and sets valid_ last; until then process() returns 0. process() separates the
 * channels and hands each to runChannel(), whose queues carry incomplete frames and surplus output
 * from one call to the next. The working buffers are shared by both channels, so they run one
 * after the other. A model file is only reported in the log, never used.
 */
#include "engine/dsp/Denoiser.hpp"

#include "engine/dsp/AudioUtils.hpp"
#include "engine/dsp/Fvad.hpp"
#include "engine/dsp/Resampler.hpp"
#include "shared/logging/Logger.hpp"

#include <speex/speex_preprocess.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace AudioUtils {

// What one channel must keep between calls. Stereo has two of these, so neither channel's noise
// estimate or queued audio mixes with the other's.
struct Denoiser::Channel {
    SpeexPreprocessState* state = nullptr;
    Fvad* vad = nullptr;
    std::unique_ptr<Resampler> toInternal;
    std::unique_ptr<Resampler> fromInternal;
    SmartBuffer<float> input; // 48 kHz values waiting for a whole frame
    SmartBuffer<short> output; // processed samples at the channel's rate

    ~Channel()
    {
        // A constructor that gives up part way also destroys its channel here, so the state may
        // still be null.
        if (state != nullptr) {
            speex_preprocess_state_destroy(state);
        }
        fvad_free(vad);
    }
};

void Denoiser::reportModel(const std::string& path)
{
    // Entities recreate their denoiser often; say it once per path rather than on every stage set-up.
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // insert() reports false for a path already seen. The lock covers just this lookup and is
        // released before the file is opened and the message logged.
        if (!reported.insert(path).second) {
            return;
        }
    }
    // Non-blocking, so that a FIFO named as the model cannot stall the engine's thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        getLogger()->w(logTag, "Denoiser: cannot open model '%s'; using built-in", path.c_str());
        return;
    }
    ::close(fd);
    // The descriptor was opened only to choose between the two messages; the content is not read,
    // and built-in suppression applies either way.
    getLogger()->w(logTag, "Denoiser: failed to load model '%s'; using built-in", path.c_str());
}

Denoiser::Denoiser(int rate, int channels, float mix, const char* modelFile, float voiceGate)
    : rate_(rate), channels_(std::clamp(channels, 1, 2)), mix_(std::clamp(mix, 0.0f, 1.0f)),
      voiceGate_(std::clamp(voiceGate, 0.0f, 1.0f))
{
    // NaN is the one value unequal to itself, and std::clamp lets it through since its comparisons
    // are all false. The fallbacks are full suppression here and no voice gate below.
    if (mix != mix) {
        mix_ = 1.0f; // NaN from a configuration
    }
    if (voiceGate != voiceGate) {
        voiceGate_ = 0.0f;
    }
    if (modelFile != nullptr && modelFile[0] != '\0') {
        reportModel(modelFile);
    }
    // runChannel() divides by the rate, so zero must never get past this point; valid_ stays
    // false.
    if (rate <= 0) {
        getLogger()->w(logTag, "Denoiser: unusable rate %d", rate);
        return;
    }
    for (int c = 0; c < channels_; ++c) {
        auto channel = std::make_unique<Channel>();
        channel->state = speex_preprocess_state_init(static_cast<int>(frameLength), internalRate);
        channel->vad = fvad_new();
        // The most aggressive mode: the voice gate should open for speech, not for steady noise.
        if (channel->state == nullptr || channel->vad == nullptr
            || fvad_set_sample_rate(channel->vad, internalRate) != 0 || fvad_set_mode(channel->vad, 3) != 0) {
            getLogger()->w(logTag, "Denoiser: cannot create the suppression state");
            return;
        }
        // The control calls take pointers to 32-bit integers. Only noise suppression is on; the
        // preprocessor's own gain control and dereverberation stay off.
        spx_int32_t on = 1;
        spx_int32_t off = 0;
        speex_preprocess_ctl(channel->state, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(channel->state, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(channel->state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        channel->toInternal = std::make_unique<Resampler>(rate, 1, internalRate, 1);
        channel->fromInternal = std::make_unique<Resampler>(internalRate, 1, rate, 1);
        // The channel under construction is freed on return. A first channel already stored stays,
        // but is not used because valid_ is still false.
        if (!channel->toInternal->isValid() || !channel->fromInternal->isValid()) {
            return;
        }
        channel_[c] = std::move(channel);
    }
    frame_.ensureCapacity(frameLength);
    dry_.ensureCapacity(frameLength);
    valid_ = true;
}

Denoiser::~Denoiser() = default;

std::uint64_t Denoiser::bufferGrowths() const
{
    std::uint64_t n = lane_.growths() + converted_.growths() + floats_.growths() + frame_.growths() + dry_.growths()
                      + back_.growths();
    for (const auto& channel : channel_) {
        if (channel) {
            n += channel->input.growths() + channel->output.growths() + channel->toInternal->scratchGrowths()
                 + channel->fromInternal->scratchGrowths();
        }
    }
    return n;
}

std::size_t Denoiser::process(short* samples, std::size_t count)
{
    if (samples == nullptr || count == 0 || !valid_) {
        return 0;
    }
    if (channels_ == 1) {
        // Input and output may be the same buffer, because runChannel() consumes all its input
        // before it writes any output.
        runChannel(*channel_[0], samples, count, samples);
        return count;
    }
    const std::size_t frames = count / 2;
    if (frames == 0) {
        return 0;
    }
    lane_.ensureCapacity(frames);
    short* lane = lane_.data();
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < frames; ++i) {
            lane[i] = samples[2 * i + c];
        }
        // lane_ must stay separate from the buffers runChannel() uses, since it holds both the
        // input and the result of that call.
        runChannel(*channel_[c], lane, frames, lane);
        for (std::size_t i = 0; i < frames; ++i) {
            samples[2 * i + c] = lane[i];
        }
    }
    return count;
}

void Denoiser::runChannel(Channel& channel, const short* input, std::size_t n, short* output)
{
    // 1. To 48 kHz, queued as floats until a whole frame is there.
    const std::size_t perSample = static_cast<std::size_t>(internalRate / rate_) + 2;
    // Room for the upsampled block with slack: at 8000 Hz perSample is 6 + 2 = 8, so 160 samples
    // reserve 1280 plus one frame, where about 960 are expected.
    const std::size_t room = std::max(2 * frameLength, frameLength + n * perSample);
    converted_.ensureCapacity(room);
    const std::size_t converted = channel.toInternal->process(input, n, converted_.data(), room);
    if (converted != 0) {
        floats_.ensureCapacity(converted);
        float* values = floats_.data();
        for (std::size_t i = 0; i < converted; ++i) {
            values[i] = static_cast<float>(converted_[i]);
        }
        channel.input.append(values, converted);
    }

    // 2. Every whole frame: suppress, blend with the dry frame, back to the channel's rate.
    const std::size_t backRoom = frameLength * static_cast<std::size_t>(rate_) / internalRate + 8;
    // One frame at the channel's rate plus 8 spare samples. Multiplying before dividing keeps the
    // integer result from collapsing to zero for rates below the internal one.
    back_.ensureCapacity(backRoom);
    short* frame = frame_.data();
    float* dry = dry_.data();
    while (channel.input.length() >= frameLength) {
        // The suppressor overwrites its frame, so the blend below needs this untouched copy.
        std::memcpy(dry, channel.input.data(), frameLength * sizeof(float));
        for (std::size_t i = 0; i < frameLength; ++i) {
            frame[i] = saturate(dry[i]);
        }
        // The voice probability comes from the dry frame, as the suppressor hears it.
        const float p = fvad_process(channel.vad, frame, frameLength) == 1 ? 1.0f : 0.0f;
        // Runs even when the gate will discard the result, so the suppressor's noise estimate
        // keeps following the signal.
        speex_preprocess_run(channel.state, frame);

        float wet = mix_;
        if (voiceGate_ > 0.0f) {
            // p is 0 or 1 and the gate is at most 1, so this factor is exactly 0 or 1: with a gate
            // of 0.5, speech gives min(1, 2) = 1 and the full mix, anything else gives 0 and the
            // dry frame.
            wet *= std::min(1.0f, std::max(0.0f, p / voiceGate_));
        }
        if (wet < 1.0f) {
            for (std::size_t i = 0; i < frameLength; ++i) {
                // With wet at 0.75, a dry 1000 and a suppressed 200 give 250 + 150 = 400.
                frame[i] = saturate((1.0f - wet) * dry[i] + wet * static_cast<float>(frame[i]));
            }
        }
        const std::size_t back = channel.fromInternal->process(frame, frameLength, back_.data(), backRoom);
        channel.output.append(back_.data(), back);
        // Removed only after the frame is finished; what is left, shorter than a frame, starts the
        // next call's first frame.
        channel.input.removeFront(frameLength);
    }

    // 3. As many samples out as came in; silence while the pipeline fills.
    const std::size_t ready = std::min(n, channel.output.length());
    if (ready != 0) {
        std::memmove(output, channel.output.data(), ready * sizeof(short));
        channel.output.removeFront(ready);
    }
    std::fill(output + ready, output + n, static_cast<short>(0));
}

} // namespace AudioUtils
