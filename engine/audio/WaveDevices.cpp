/*
 * Numbers the machine's PCM devices and turns such a number back into a name ALSA can open.
 * listWaveDevices builds the vector, enumerateWaveDevices publishes positions in it as hardware
 * ids, and pcmNameForHardwareId uses an id as a position again. Playback and capture walks can
 * differ, so an id must be resolved against a list of the same direction, and it shifts if the
 * devices change between two walks.
 */
#include "engine/audio/WaveDevices.hpp"

#include <alsa/asoundlib.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

#include "shared/text/TextUtils.hpp"

namespace AudioUtils {

namespace {

// The devices of one open card control that have the stream.
void appendCardDevices(snd_ctl_t* control, int card, const char* cardName, snd_pcm_stream_t stream,
                       std::vector<WaveDevice>& devices)
{
    snd_pcm_info_t* info = nullptr;
    if (snd_pcm_info_malloc(&info) < 0)
        return;
    // -1 asks ALSA for the first device; it hands back -1 after the last one, which ends the loop.
    int device = -1;
    while (snd_ctl_pcm_next_device(control, &device) >= 0 && device >= 0) {
        snd_pcm_info_set_device(info, static_cast<unsigned>(device));
        snd_pcm_info_set_subdevice(info, 0);
        snd_pcm_info_set_stream(info, stream);
        if (snd_ctl_pcm_info(control, info) < 0)
            continue; // no such stream on this device
        char alsaName[32];
        // Card 1, device 0 gives "hw:1,0".
        std::snprintf(alsaName, sizeof(alsaName), "hw:%d,%d", card, device);
        const char* deviceName = snd_pcm_info_get_name(info);
        devices.push_back({alsaName, std::string(cardName) + ": " + (deviceName != nullptr ? deviceName : "")});
    }
    snd_pcm_info_free(info);
}

} // namespace

std::vector<WaveDevice> listWaveDevices(bool output)
{
    std::vector<WaveDevice> devices;
    const snd_pcm_stream_t stream = output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    int card = -1;
    while (snd_card_next(&card) >= 0 && card >= 0) {
        char controlName[32];
        std::snprintf(controlName, sizeof(controlName), "hw:%d", card);
        snd_ctl_t* control = nullptr;
        // A card that cannot be opened takes up no index, so the devices of later cards follow on
        // directly.
        if (snd_ctl_open(&control, controlName, 0) < 0)
            continue;
        char* cardName = nullptr;
        // ALSA allocates the name and the caller frees it; null after a failure selects
        // controlName as the label and makes the free below a no-op.
        if (snd_card_get_name(card, &cardName) < 0)
            cardName = nullptr;
        appendCardDevices(control, card, cardName != nullptr ? cardName : controlName, stream, devices);
        std::free(cardName);
        snd_ctl_close(control);
    }
    return devices;
}

bool enumerateWaveDevices(const std::vector<WaveDevice>& devices,
                          std::vector<ConfigurationObjects::AudioDeviceInfo>& list)
{
    if (devices.empty())
        return true;
    ConfigurationObjects::AudioDeviceInfo system;
    system.hardwareId = "-1";
    system.name = "default";
    system.isDefault = true;
    list.push_back(system);
    for (size_t index = 0; index < devices.size(); ++index) {
        ConfigurationObjects::AudioDeviceInfo entry;
        char id[24];
        // Ids count from 0 and leave out the default entry: devices[0] gets "0" although it is
        // listed second.
        std::snprintf(id, sizeof(id), "%u", static_cast<unsigned>(index));
        entry.hardwareId = id;
        entry.name = devices[index].displayName;
        list.push_back(entry);
    }
    return true;
}

bool enumerateWaveDevices(bool output, std::vector<ConfigurationObjects::AudioDeviceInfo>& list)
{
    return enumerateWaveDevices(listWaveDevices(output), list);
}

std::string pcmNameForHardwareId(const std::string& hardwareId, const std::vector<WaveDevice>& devices)
{
    if (hardwareId.empty() || hardwareId == "-1")
        return "default";
    // Stays 0 unless a whole number is parsed: " 2" selects index 2, while "2x", "-3" and a text
    // of blanks select index 0.
    std::size_t index = 0;
    std::size_t at = hardwareId.find_first_not_of(" \t\n\v\f\r");
    if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(hardwareId[at]))) {
        // Anything after the digits, or a number past 32 bits, leaves the first device.
        if (const std::optional<uint64_t> value =
                Utils::parseDecimal(std::string_view(hardwareId).substr(at), 0xFFFFFFFFu))
            index = static_cast<std::size_t>(*value);
    }
    // With an empty list this refuses index 0 too.
    if (index >= devices.size())
        return "";
    // "hw:1,0" becomes "plughw:1,0".
    return "plug" + devices[index].alsaName;
}

} // namespace AudioUtils
