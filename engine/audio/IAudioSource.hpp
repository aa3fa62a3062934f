// What a speaker pulls PCM from: one remote talker (an inbound RTP processor) or anything else that
// produces internal-format samples. The speaker calls both operations on "engineMainQ", where the
// groups own their processors; a device thread never touches a source.
#pragma once

#include <cstddef>
#include <cstdint>

class IAudioSource {
public:
    virtual ~IAudioSource() = default;

    // The speaker sets muted to false and the three percentages to 0 before asking, so a source
    // fills every output it is given (null outputs are not wanted). 100, 100 and 0 mean full
    // volume on both sides and no gain change.
    virtual void getSourceState(bool* muted, std::int32_t* leftPercent, std::int32_t* rightPercent,
                                std::int32_t* gainPercent) = 0;
    // Up to count internal-format samples: written over destination, or with mix added into it
    // with saturation. Returns the number of samples produced (at most count).
    virtual std::size_t pollSourceAudio(std::int16_t* destination, std::size_t count, bool mix) = 0;
};
