/*
 * Gives the recording request its sample values, replacing whatever it held before.
 */
#include "shared/descriptors/BridgeDescriptors.hpp"

namespace ConfigurationObjects {

void FileRecordingRequest::fillWithExampleValues()
{
    clear();
    id = "1-2-3-4-5-6-7-8-9";
    fileName = "/tmp/test.wav";
    maxMs = 10000;
}

} // namespace ConfigurationObjects
