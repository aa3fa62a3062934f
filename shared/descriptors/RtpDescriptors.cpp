#include "shared/descriptors/RtpDescriptors.hpp"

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
    clear();
    rtpHeader.fillWithExampleValues();
}

void Rfc4733Event::fillWithExampleValues()
{
    // The sample event is the default one.
    clear();
}

} // namespace ConfigurationObjects
