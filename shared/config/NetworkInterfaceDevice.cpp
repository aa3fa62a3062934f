/*
 * Fills an interface element with one fixed sample, setting all nine fields after the reset.
 */
#include "shared/config/NetworkInterfaceDevice.hpp"

namespace ConfigurationObjects {

void NetworkInterfaceDevice::fillWithExampleValues()
{
    clear();
    name = "en0";
    friendlyName = "Wi-Fi";
    description = "A wi-fi adapter";
    family = 1;
    address = "127.0.0.1";
    available = true;
    isLoopback = true;
    supportsMulticast = false;
    hardwareAddress = "DE:AD:BE:EF:01:02:03";
}

} // namespace ConfigurationObjects
