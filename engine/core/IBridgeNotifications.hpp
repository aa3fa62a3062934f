// What the engine tells its host about bridges; id is the bridge id. Implemented by the interface
// layer and called on "engineMainQ"; texts live only for the call.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

class IBridgeNotifications {
public:
    virtual ~IBridgeNotifications() = default;

    virtual void onBridgeCreated(const char* id, const char* extra) = 0;
    virtual void onBridgeCreateFailed(const char* id, const char* extra) = 0;
    virtual void onBridgeDeleted(const char* id, const char* extra) = 0;
};
