#pragma once

// The machine's sound devices as the engine's audio registry lists them. The walk is fixed (cards
// in ALSA's order, each card's PCM devices that have the asked stream, in device order), so the
// index a device gets here is the hardware id by which it is opened later.

#include <string>
#include <vector>

#include "shared/descriptors/DeviceDescriptors.hpp"

namespace AudioUtils {

// One PCM device found by the walk: its ALSA name ("hw:card,device") and the "card: device" text
// shown to users.
struct WaveDevice {
    std::string alsaName;
    std::string displayName;
};

// The PCM devices with a playback (output true) or capture stream; empty without sound cards or
// when ALSA cannot be asked.
std::vector<WaveDevice> listWaveDevices(bool output);

// Appends the system default (hardware id "-1", default true, named "default") and then one record
// per device with its walk index in decimal as hardware id; with no devices the list is left
// unchanged. Always true.
bool enumerateWaveDevices(bool output, std::vector<ConfigurationObjects::AudioDeviceInfo>& list);
// The same over a given device list (the walk's result, or a test's).
bool enumerateWaveDevices(const std::vector<WaveDevice>& devices,
                          std::vector<ConfigurationObjects::AudioDeviceInfo>& list);

// The ALSA name a wave device's hardware id opens: the empty text and the enumerated default "-1"
// open "default"; an unsigned decimal number (leading blanks allowed) is the index of a device of
// the walk, opened through the plug layer, which converts any rate and channel count; any other
// text opens the walk's first device. Empty when the walk has no such device.
std::string pcmNameForHardwareId(const std::string& hardwareId, const std::vector<WaveDevice>& devices);

} // namespace AudioUtils
