// What the engine tells its host about its relay links. id is the host name of the relay server the
// link uses; extra is the link's detail object as compact JSON. Implemented by the interface layer
// and called on "engineMainQ"; texts live only for the call.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

#include <cstdint>

class IQuaystoneNotifications {
public:
    virtual ~IQuaystoneNotifications() = default;

    virtual void onQsLeafConnecting(const char* id, const char* extra) = 0;
    virtual void onQsLeafPausingConnectionAttempt(const char* id, const char* extra) = 0;
    virtual void onQsLeafConnected(const char* id, const char* extra) = 0;
    virtual void onQsLeafDisconnected(const char* id, const char* extra) = 0;
    virtual void onQsLeafRoundtripReport(const char* id, int32_t roundtripMs, int32_t rating, const char* extra) = 0;
};
