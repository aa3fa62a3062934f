/*
 * Reads a sound file whole into one vector of 16-bit samples and keeps its format beside it.
 * loadRiff takes the format from the recording, loadRaw from its caller, and convertTo then
 * reworks what is held. loadRiff and convertTo build their result in local storage and move it in
 * at the end, so a failure keeps the old audio. loadRaw differs: it sets the format first and
 * empties the samples on a short read. After a successful call sampleCount_ equals the vector's
 * size.
 */
#include "engine/audio/CachedAudioResource.hpp"

#include "engine/dsp/AudioUtils.hpp"
#include "engine/dsp/Resampler.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "shared/logging/Logger.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens a regular file for reading. A FIFO or a device would block the loader (and so the stop
// that joins it) or never end: they are refused like a missing file.
FILE* openRegularFile(const std::string& path)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // gets its turn.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Checking the open descriptor, not the path, ensures that the file examined is the one later
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // The flag was needed for the open only; reads should behave normally. If the flags cannot be
    // fetched, the file is used as it is.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose closes both; on failure it must be
    // closed by hand.
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr)
        ::close(fd);
    return file;
}

// Bytes of the samples a file may hold, with room for a recording's header and metadata.
constexpr long long maxFileBytes = static_cast<long long>(CachedAudioResource::maxSamples) * 2 + (1 << 20);

} // namespace

bool CachedAudioResource::isRiffWave(const std::string& path)
{
    FILE* file = openRegularFile(path);
    if (file == nullptr)
        return false;
    unsigned char header[12];
    // Bytes 4 to 7, the length, are not examined. A file shorter than 12 bytes is not a recording.
    const bool riff = std::fread(header, 1, sizeof(header), file) == sizeof(header)
                      && std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WAVE", 4) == 0;
    std::fclose(file);
    return riff;
}

void CachedAudioResource::clear()
{
    samples_.clear();
    // Clearing alone keeps the capacity; this asks for the memory back. The format fields stay as
    // they were.
    samples_.shrink_to_fit();
    sampleCount_ = 0;
}

bool CachedAudioResource::loadRiff(const std::string& path)
{
    struct stat st;
    // A failing stat does not end the load here; readRiff then decides whether the path can be
    // read.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > maxFileBytes) {
        getLogger()->e(logTag, "file '%s' is too large (%lld bytes)", path.c_str(), static_cast<long long>(st.st_size));
        return false;
    }
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> samples;
    size_t count = 0;
    if (!RiffUtils::readRiff(
            path, {.channels = &channels, .samplingRate = &rate, .samples = &samples, .sampleCount = &count}))
        return false;
    // The smaller of the reported count and the vector's size wins: 1000 reported with 960 present
    // gives 960, so readers never run past the data.
    count = std::min(count, samples.size());
    samples.resize(count);
    samples_ = std::move(samples);
    sampleCount_ = count;
    channels_ = channels;
    samplingRate_ = rate;
    return true;
}

bool CachedAudioResource::loadRaw(const std::string& path, int samplingRate, int channels)
{
    samplingRate_ = samplingRate;
    channels_ = channels;
    const char* name = path.c_str();
    FILE* file = openRegularFile(path);
    if (file == nullptr) {
        getLogger()->e(logTag, "cannot open file '%s'", name);
        return false;
    }
    if (std::fseek(file, 0, SEEK_END) != 0) {
        getLogger()->e(logTag, "fseek(SEEK_END) failed for file '%s'", name);
        std::fclose(file);
        return false;
    }
    const long size = std::ftell(file);
    // Covers both the -1 of a failed ftell and an empty file.
    if (size <= 0) {
        getLogger()->e(logTag, "ftell() failed or returned 0 for file '%s'", name);
        std::fclose(file);
        return false;
    }
    if (size > maxFileBytes) {
        getLogger()->e(logTag, "file '%s' is too large (%ld bytes)", name, size);
        std::fclose(file);
        return false;
    }
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        getLogger()->e(logTag, "fseek(SEEK_SET) failed for file '%s'", name);
        std::fclose(file);
        return false;
    }
    // An odd last byte is no sample: 5 bytes give 2 samples, and a single byte gives none and is
    // refused below.
    const size_t count = static_cast<size_t>(size) / 2;
    if (count == 0) {
        getLogger()->e(logTag, "no samples in file '%s'", name);
        std::fclose(file);
        return false;
    }
    // Room for an odd last byte; a file that shrank since its size was taken reads short.
    std::vector<int16_t> samples(count + 1, 0);
    // Reads the full size, odd byte included: 5 bytes go into room for 3 samples, and the resize
    // below drops the third.
    if (std::fread(samples.data(), 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
        getLogger()->e(logTag, "cannot read from file '%s'", name);
        std::fclose(file);
        // Audio held from an earlier load is discarded too, unlike on the failures above.
        clear();
        return false;
    }
    std::fclose(file);
    samples.resize(count);
    samples_ = std::move(samples);
    sampleCount_ = count;
    return true;
}

bool CachedAudioResource::convertTo(int samplingRate, int channels, const std::function<bool()>& proceed)
{
    if (samplingRate == samplingRate_ && channels == channels_)
        return true;
    getLogger()->w(logTag, "CachedAudioResource has incurred a performance hit by resampling source audio file");
    // A recording's header may give a rate or a channel count of 0, which nothing can convert from.
    if (samplingRate_ < 1 || channels_ < 1 || samplingRate < 1 || channels < 1)
        return false;
    AudioUtils::Resampler resampler(samplingRate_, channels_, samplingRate, channels);
    if (!resampler.isValid())
        return false;

    // Whole milliseconds of held audio: 96000 samples at 48000 Hz in stereo give 1000. Under one
    // millisecond this is 0, and the conversion ends at the capacity check.
    const auto ms = static_cast<int64_t>(static_cast<float>(sampleCount_) / static_cast<float>(samplingRate_)
                                         / static_cast<float>(channels_) * 1000.0f);
    const size_t capacity = AudioUtils::msToSamples(samplingRate, channels, ms);
    if (capacity == 0)
        return false;
    // Checked before the output is allocated, since going from 8000 Hz mono to 48000 Hz stereo
    // multiplies the samples by 12.
    if (capacity > maxSamples) {
        getLogger()->e(logTag, "converted audio would hold %zu samples, more than %zu", capacity, maxSamples);
        return false;
    }
    // Only the whole milliseconds are converted: 48030 mono samples at 48000 Hz count as 1000 ms,
    // so 48000 are used. The minimum below matters when float rounding gives more than is held.
    const auto wanted = static_cast<int64_t>(samplingRate_) * channels_ * ms / 1000;
    const size_t input = std::min(sampleCount_, static_cast<size_t>(std::max<int64_t>(wanted, 0)));

    // A second of the held audio at a time: the converter keeps its history between the pieces,
    // and a stop in between does not wait for a long file's whole conversion.
    const size_t piece = static_cast<size_t>(samplingRate_) * static_cast<size_t>(channels_);
    std::vector<int16_t> converted(capacity);
    size_t produced = 0;
    for (size_t offset = 0; offset < input && produced < capacity; offset += piece) {
        // Abandoning here loses only the local output; without a callback the conversion runs to
        // its end.
        if (proceed && !proceed())
            return false;
        const size_t n = std::min(piece, input - offset);
        // Each piece is written behind the previous output and told how much room remains, so the
        // total cannot exceed capacity.
        produced += resampler.process(samples_.data() + offset, n, converted.data() + produced, capacity - produced);
    }
    if (produced == 0)
        return false;
    // The converter may produce less than capacity, so the unused tail is cut before samples and
    // format are replaced together.
    converted.resize(produced);
    samples_ = std::move(converted);
    sampleCount_ = produced;
    samplingRate_ = samplingRate;
    channels_ = channels;
    return true;
}
