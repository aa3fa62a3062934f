// The memory quota shared by every recording in progress; the timeline manager implements it.
#pragma once

#include <cstdint>
#include <string>

class IQuotaManager {
public:
    virtual ~IQuotaManager() = default;
    // Grants at most the bytes still free under the quota: possibly fewer than asked, possibly 0.
    virtual uint64_t allocateQuotaBytes(uint64_t bytes) = 0;
    // Gives bytes back; the use never goes below 0.
    virtual void releaseQuotaBytes(uint64_t bytes) = 0;
    // A recording of the group ended lostMs of audio short because the quota had no room for it.
    virtual void onRecordingShort(const std::string& groupId, int64_t lostMs)
    {
        (void)groupId;
        (void)lostMs;
    }
    // Whether a new recording may start, given the bytes of one full-length recording. askedBefore:
    // the transmission was refused before and asks again; a refusal then is not another one.
    virtual bool admitEvent(uint64_t fullRecordingBytes, bool askedBefore = false)
    {
        (void)fullRecordingBytes;
        (void)askedBefore;
        return true;
    }
};
