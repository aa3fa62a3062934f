// What the engine tells its host about itself. Implemented by the interface layer and called on
// "engineMainQ"; each text may be null and lives only for the call.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

class IEngineNotifications {
public:
    virtual ~IEngineNotifications() = default;

    virtual void onEngineStarted(const char* extra) = 0;
    virtual void onEngineStopped(const char* extra) = 0;
    virtual void onEngineAudioDevicesRefreshed(const char* json) = 0;
    virtual void onEngineGroupByGroupPcmPowerLevels(const char* json) = 0;
    virtual void onEngineAudioDeviceEvent(const char* json) = 0;
};
