// Where timelines report their events: implemented by the engine, which carries each report to
// the host. Every operation takes the group id, a JSON text and an extra text that may be null
// (timelines always pass null). Implementations copy what they need and return at once.
#pragma once

class IGroupTimelineEventNotifier {
public:
    virtual ~IGroupTimelineEventNotifier() = default;
    virtual void onGroupTimelineEventStarted(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventUpdated(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventEnded(const char* groupId, const char* eventJson, const char* extra) = 0;
    // Called by grooming with {"events":[ids...]}.
    virtual void onGroupTimelineGroomed(const char* groupId, const char* groomingJson, const char* extra) = 0;
};
