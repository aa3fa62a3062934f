/*
 * Implements PcmDevice over ALSA, one stream at a time. Opening configures the stream and builds a
 * poll set from ALSA's descriptors plus an eventfd that requestStop writes to, so waiting ends on
 * either the device or a stop. A stop stays in force, as a flag and as an unread eventfd count,
 * until the next open clears both. The stream handle and the poll set have no lock: one thread
 * should open, wait, move frames and close, while others only request or query a stop.
 */
#include "shared/platform/PcmDevice.hpp"

#include "shared/logging/Logger.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr const char* logTag = "ALSA";

// The library writes its complaints to stderr unless given a handler; a daemon's stderr is no
// place for them, and most (a missing card, an unknown name) are the open failure we report anyway.
void logLibraryMessage(const char* file, int line, const char* function, int error, const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    getLogger()->d(logTag, "%s:%d (%s) %s%s%s", file != nullptr ? file : "", line, function != nullptr ? function : "",
                   text, error != 0 ? ": " : "", error != 0 ? snd_strerror(error) : "");
}

void routeLibraryMessages()
{
    // The handler is global to the library, so one registration serves every device.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(logLibraryMessage); });
}

class AlsaPcmDevice : public PcmDevice {
public:
    // The eventfd must not block, or draining an empty counter in open would hang.
    AlsaPcmDevice() : stopEvent_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { routeLibraryMessages(); }
    ~AlsaPcmDevice() override
    {
        close();
        if (stopEvent_ >= 0)
            ::close(stopEvent_);
    }

    int open(const Settings& settings) override
    {
        close();
        if (stopEvent_ < 0)
            return -EMFILE;
        stopRequested_ = false;
        std::uint64_t drained = 0;
        // Clears what an earlier stop left behind, which would otherwise end every wait at once.
        // One read resets the counter, the next fails and ends the loop.
        while (::read(stopEvent_, &drained, sizeof(drained)) > 0) {}
        capture_ = settings.capture;
        // In this mode reads and writes also return -EAGAIN instead of sleeping, which leaves the
        // waiting to wait().
        int rc = snd_pcm_open(&pcm_, settings.name.c_str(),
                              settings.capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (rc < 0) {
            pcm_ = nullptr;
            return rc;
        }
        rc = configure(settings);
        if (rc < 0) {
            close();
            return rc;
        }
        const int count = snd_pcm_poll_descriptors_count(pcm_);
        if (count <= 0) {
            close();
            return -EIO;
        }
        // One slot more than ALSA needs: with one device descriptor, slot 0 is the device's and
        // slot 1 the stop event's.
        descriptors_.assign(static_cast<std::size_t>(count) + 1, pollfd{});
        if (snd_pcm_poll_descriptors(pcm_, descriptors_.data(), static_cast<unsigned>(count)) != count) {
            close();
            return -EIO;
        }
        descriptors_[static_cast<std::size_t>(count)] = pollfd{stopEvent_, POLLIN, 0};
        return 0;
    }

    int start() override { return pcm_ != nullptr ? snd_pcm_start(pcm_) : -EBADF; }

    long write(const std::int16_t* samples, std::size_t frames) override
    {
        // Counts are in frames, not samples: 800 stereo frames are 1,600 samples.
        return pcm_ != nullptr ? snd_pcm_writei(pcm_, samples, frames) : -EBADF;
    }

    long read(std::int16_t* samples, std::size_t frames) override
    {
        return pcm_ != nullptr ? snd_pcm_readi(pcm_, samples, frames) : -EBADF;
    }

    int recover(int error) override
    {
        if (pcm_ == nullptr)
            return -EBADF;
        // Handles an interruption, -EPIPE and -ESTRPIPE; another error comes back unchanged. The
        // last argument keeps the library from printing the reason.
        int rc = snd_pcm_recover(pcm_, error, 1);
        // A capture stream stays prepared after recovery until it is started again.
        if (rc == 0 && capture_)
            rc = snd_pcm_start(pcm_);
        return rc;
    }

    int wait(int timeoutMs) override
    {
        if (pcm_ == nullptr)
            return -EBADF;
        if (stopRequested_)
            return 0;
        for (pollfd& d : descriptors_)
            d.revents = 0;
        const int rc = ::poll(descriptors_.data(), descriptors_.size(), timeoutMs);
        // An interrupting signal looks like a timeout, so the caller simply waits again.
        if (rc < 0)
            return errno == EINTR ? 0 : -errno;
        // A stop wins even when the device became ready at the same moment.
        if (rc == 0 || stopRequested_ || descriptors_.back().revents != 0)
            return 0;
        unsigned short events = 0;
        // ALSA's raw poll events need not mean what they say, so the library translates them. The
        // last slot is the stop event and not the library's, hence the size less one.
        const int status = snd_pcm_poll_descriptors_revents(pcm_, descriptors_.data(),
                                                            static_cast<unsigned>(descriptors_.size() - 1), &events);
        if (status < 0)
            return status;
        // The stream's state tells which error it was, giving recover() the codes it can act on.
        if ((events & POLLERR) != 0) {
            const snd_pcm_state_t state = snd_pcm_state(pcm_);
            if (state == SND_PCM_STATE_XRUN)
                return -EPIPE;
            if (state == SND_PCM_STATE_SUSPENDED)
                return -ESTRPIPE;
            return -EIO;
        }
        return (events & (POLLIN | POLLOUT)) != 0 ? 1 : 0;
    }

    void pause(int ms) override
    {
        if (stopRequested_ || stopEvent_ < 0 || ms <= 0)
            return;
        // Polls the eventfd without reading it, so a stop cuts the sleep short and still wakes a
        // later wait().
        pollfd stop{stopEvent_, POLLIN, 0};
        ::poll(&stop, 1, ms);
    }

    void requestStop() override
    {
        // The flag is set before the write, so a thread woken by the eventfd already finds it.
        stopRequested_ = true;
        const std::uint64_t one = 1;
        if (stopEvent_ >= 0 && ::write(stopEvent_, &one, sizeof(one)) < 0) {
            // Full counter: a wake-up is pending already.
        }
    }

    bool stopRequested() override { return stopRequested_; }

    void close() override
    {
        if (pcm_ != nullptr) {
            // Discards queued frames instead of playing them out, so closing does not wait for the
            // sound to end.
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
        descriptors_.clear();
    }

private:
    // Each step runs only if rc shows no earlier failure, so the first error is the one returned.
    // The software settings come second because they use the period the device granted.
    int configure(const Settings& settings)
    {
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        int rc = snd_pcm_hw_params_any(pcm_, hw);
        if (rc >= 0)
            rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (rc >= 0)
            rc = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE);
        if (rc >= 0)
            rc = snd_pcm_hw_params_set_channels(pcm_, hw, settings.channels);
        // The rate must match exactly, whereas the period and buffer sizes below settle for the
        // nearest the device offers.
        if (rc >= 0)
            rc = snd_pcm_hw_params_set_rate(pcm_, hw, settings.rate, 0);
        snd_pcm_uframes_t period = settings.periodFrames;
        if (rc >= 0)
            rc = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
        // Built on the granted period: the default 800 frames times 3 is 2,400, or 150 ms at
        // 16,000 Hz, but a granted 1,024 makes it 3,072.
        snd_pcm_uframes_t buffer = period * settings.periods;
        if (rc >= 0)
            rc = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
        if (rc >= 0)
            rc = snd_pcm_hw_params(pcm_, hw);
        if (rc < 0)
            return rc;

        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        rc = snd_pcm_sw_params_current(pcm_, sw);
        // Reports the stream as ready only once a whole period can be moved.
        if (rc >= 0)
            rc = snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
        // Playback starts with the first period written, so the primed silence plays at once.
        if (rc >= 0 && !settings.capture)
            rc = snd_pcm_sw_params_set_start_threshold(pcm_, sw, period);
        if (rc >= 0)
            rc = snd_pcm_sw_params(pcm_, sw);
        if (rc >= 0)
            rc = snd_pcm_prepare(pcm_);
        return rc;
    }

    snd_pcm_t* pcm_ = nullptr;
    bool capture_ = false;
    // Lives as long as the object, across reopening; negative if it could not be created, and then
    // open fails.
    const int stopEvent_;
    std::atomic<bool> stopRequested_{false};
    std::vector<pollfd> descriptors_;
};

} // namespace

std::unique_ptr<PcmDevice> PcmDevice::create()
{
    return std::make_unique<AlsaPcmDevice>();
}

std::string PcmDevice::errorText(int error)
{
    // Accepts the negative numbers just as the methods return them.
    return snd_strerror(error);
}
