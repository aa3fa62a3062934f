/*
 * Fills the RTP types with samples: fixed numbers for the header, zeros and false for the event.
 */
#include "shared/config/RtpDescriptors.hpp"

namespace ConfigurationObjects {

void RtpHeader::fillWithExampleValues()
{
    pt = 0;
    marker = false;
    seq = 123;
    ssrc = 12345678;
    ts = 87654321;
}

void BlobInfo::fillWithExampleValues()
{
    // Comes first, since clearing afterwards would wipe the header's sample.
    clear();
    rtpHeader.fillWithExampleValues();
}

void Rfc4733Event::fillWithExampleValues()
{
    id = 0;
    end = false;
    reserved = 0;
    volume = 0;
    duration = 0;
}

}  // namespace ConfigurationObjects
