// Data, timeline, report, bridge, file recording and PCM power exports. Each is a queued request
// (RequestExports); byte blocks are copied before the export returns, so the host may reuse its
// buffer at once, and the copy travels with the task until the engine is done with it.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "engine/api/RequestExports.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "engine/timeline/TimelineEventJson.hpp"
#include "ostrel.h"
#include "shared/logging/Logger.hpp"

using RequestExports::copyText;
using RequestExports::Gate;
using RequestExports::logLine;
using RequestExports::Prepared;
using RequestExports::Route;

namespace {

using Bytes = IRequestEngine::Bytes;

// Gives back an owning copy of the host's block. The caller must have ruled out a null pointer and
// size 0 first, as both callers here do: memcpy from null is undefined even for zero bytes. The
// length is not kept in Bytes, so it has to travel beside the copy.
Bytes copyBytes(const uint8_t* bytes, size_t size)
{
    Bytes copy(new uint8_t[size]);
    std::memcpy(copy.get(), bytes, size);
    return copy;
}

using SendCall = void (IRequestEngine::*)(const char*, Bytes, size_t, const char*);

// Shared body of the blob, raw and RTP sends, which differ only in the export name for the log and
// the engine method behind call. The JSON comes last here and in the engine's method, after the
// block and its size.
int sendRequest(const char* exportName, const char* groupId, const uint8_t* bytes, size_t size, const char* json,
                SendCall call)
{
    // Two lambdas with different lifetimes: the outer one borrows the arguments by reference, so
    // it must run before this function returns, while the inner one runs later and so owns
    // everything it uses by value. A reference capture in the inner one would dangle.
    return RequestExports::queue(exportName, Gate::started, Route::apiCallQueue, [&] {
        // A send needs a real block, unlike a timeline event. A null pointer with size 160 and a
        // valid pointer with size 0 both end here with arInvalidArgument, before anything is
        // copied or queued.
        if (size == 0 || bytes == nullptr)
            return Prepared::fail(arInvalidArgument);
        std::string id = copyText(groupId);
        std::string text = copyText(json);
        Bytes copy = copyBytes(bytes, size);
        // Written before the task is built, because the captures below move id away. The JSON and
        // the bytes stay out of the line.
        logLine("%s(%s, %zu bytes)", exportName, id.c_str(), size);
        // The lambda is mutable because the call moves copy out of it to the engine, so the task
        // is good for one run. The two texts stay with the task, and their pointers hold only as
        // long as it lives.
        return Prepared::of([id = std::move(id), text = std::move(text), copy = std::move(copy), size,
                             call](IRequestEngine& engine) mutable {
            (engine.*call)(id.c_str(), std::move(copy), size, text.c_str());
        });
    });
}

using TimelineCall = void (IRequestEngine::*)(const char*, const char*, Bytes, size_t);

// The attachment is optional: a null block or size 0 passes no block, with the host's size. An
// attachment or event JSON over its limit is refused before it is copied.
int timelineEventRequest(const char* exportName, const char* groupId, const char* eventJson, const uint8_t* bytes,
                         size_t size, TimelineCall call)
{
    return RequestExports::queue(exportName, Gate::started, Route::apiCallQueue, [&] {
        // The limit itself is accepted; one byte more is refused. With a null block the size is
        // not checked, since nothing would be copied.
        if (bytes != nullptr && size > TimelineEvent::maxBlobAttachmentBytes) {
            getLogger()->e(Interface::logTag, "%s: an attachment of %zu bytes is over the limit of %zu", exportName,
                           size, TimelineEvent::maxBlobAttachmentBytes);
            return Prepared::fail(arInvalidArgument);
        }
        // A null JSON counts as length 0 and passes the check. Any other text must be
        // zero-terminated, and the terminator is not part of the measured length.
        const size_t jsonSize = eventJson != nullptr ? std::strlen(eventJson) : 0;
        if (jsonSize > TimelineEventJson::maxBytes) {
            getLogger()->e(Interface::logTag, "%s: event JSON of %zu bytes is over the limit of %zu", exportName,
                           jsonSize, TimelineEventJson::maxBytes);
            return Prepared::fail(arInvalidArgument);
        }
        std::string id = copyText(groupId);
        std::string json = copyText(eventJson);
        // The engine has to judge by the block and not by the size: a null pointer with size 500
        // reaches it as an empty Bytes together with 500.
        Bytes copy = bytes != nullptr && size != 0 ? copyBytes(bytes, size) : Bytes();
        logLine("%s()", exportName);
        return Prepared::of([id = std::move(id), json = std::move(json), copy = std::move(copy), size,
                             call](IRequestEngine& engine) mutable {
            (engine.*call)(id.c_str(), json.c_str(), std::move(copy), size);
        });
    });
}

using OneTextCall = void (IRequestEngine::*)(const char*);

// A request carrying one text, shown in its debug line.
int oneTextRequest(const char* exportName, const char* text, OneTextCall call)
{
    return RequestExports::queue(exportName, Gate::started, Route::apiCallQueue, [&] {
        std::string copy = copyText(text);
        logLine("%s(%s)", exportName, copy.c_str());
        // Not mutable, since the engine only borrows the text: the pointer is good until the task
        // is destroyed, so whatever the engine keeps longer it must copy.
        return Prepared::of([copy = std::move(copy), call](IRequestEngine& engine) { (engine.*call)(copy.c_str()); });
    });
}

using PayloadCall = void (IRequestEngine::*)(const char*, uint16_t);

// Registers or unregisters, depending on call. The payload id is passed on without a range check,
// so every value from 0 to 65535 reaches the engine.
int rtpHandlerRequest(const char* exportName, const char* groupId, uint16_t payloadId, PayloadCall call)
{
    return RequestExports::queue(exportName, Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        logLine("%s(%s, %u)", exportName, id.c_str(), static_cast<unsigned>(payloadId));
        return Prepared::of(
            [id = std::move(id), payloadId, call](IRequestEngine& engine) { (engine.*call)(id.c_str(), payloadId); });
    });
}

} // namespace

extern "C" {

OSTREL_API int ostrelSendGroupBlob(const char* groupId, const uint8_t* bytes, size_t size, const char* blobInfoJson)
{
    return sendRequest("ostrelSendGroupBlob", groupId, bytes, size, blobInfoJson, &IRequestEngine::sendGroupBlob);
}

OSTREL_API int ostrelSendGroupRaw(const char* groupId, const uint8_t* bytes, size_t size, const char* json)
{
    return sendRequest("ostrelSendGroupRaw", groupId, bytes, size, json, &IRequestEngine::sendGroupRaw);
}

OSTREL_API int ostrelSendGroupRtp(const char* groupId, const uint8_t* bytes, size_t size, const char* rtpHeaderJson)
{
    return sendRequest("ostrelSendGroupRtp", groupId, bytes, size, rtpHeaderJson, &IRequestEngine::sendGroupRtp);
}

OSTREL_API int ostrelRegisterGroupRtpHandler(const char* groupId, uint16_t payloadId)
{
    return rtpHandlerRequest("ostrelRegisterGroupRtpHandler", groupId, payloadId,
                             &IRequestEngine::registerGroupRtpHandler);
}

OSTREL_API int ostrelUnregisterGroupRtpHandler(const char* groupId, uint16_t payloadId)
{
    return rtpHandlerRequest("ostrelUnregisterGroupRtpHandler", groupId, payloadId,
                             &IRequestEngine::unregisterGroupRtpHandler);
}

// Adding and updating share one path, so the same size limits and the same optional attachment
// apply to both.
OSTREL_API int ostrelAddGroupTimelineEvent(const char* groupId, const char* eventJson, const uint8_t* bytes,
                                           size_t size)
{
    return timelineEventRequest("ostrelAddGroupTimelineEvent", groupId, eventJson, bytes, size,
                                &IRequestEngine::addGroupTimelineEvent);
}

OSTREL_API int ostrelUpdateGroupTimelineEvent(const char* groupId, const char* eventJson, const uint8_t* bytes,
                                              size_t size)
{
    return timelineEventRequest("ostrelUpdateGroupTimelineEvent", groupId, eventJson, bytes, size,
                                &IRequestEngine::updateGroupTimelineEvent);
}

// Written out because it carries two texts, which oneTextRequest cannot. Neither id appears in the
// debug line.
OSTREL_API int ostrelDeleteGroupTimelineEvent(const char* groupId, const char* eventId)
{
    return RequestExports::queue("ostrelDeleteGroupTimelineEvent", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        std::string event = copyText(eventId);
        logLine("ostrelDeleteGroupTimelineEvent()");
        return Prepared::of([id = std::move(id), event = std::move(event)](IRequestEngine& engine) {
            engine.deleteGroupTimelineEvent(id.c_str(), event.c_str());
        });
    });
}

// The returned code comes from the queueing step; the task returns nothing, so the report itself
// cannot come back through this call.
OSTREL_API int ostrelQueryGroupTimeline(const char* groupId, const char* queryJson)
{
    return RequestExports::queue("ostrelQueryGroupTimeline", Gate::started, Route::apiCallQueue, [&] {
        std::string id = copyText(groupId);
        std::string query = copyText(queryJson);
        logLine("ostrelQueryGroupTimeline(%s, %s)", id.c_str(), query.c_str());
        return Prepared::of([id = std::move(id), query = std::move(query)](IRequestEngine& engine) {
            engine.requestGroupTimelineReport(id.c_str(), query.c_str());
        });
    });
}

OSTREL_API int ostrelQueryGroupHealth(const char* groupId)
{
    return oneTextRequest("ostrelQueryGroupHealth", groupId, &IRequestEngine::requestGroupHealthReport);
}

OSTREL_API int ostrelQueryGroupStats(const char* groupId)
{
    return oneTextRequest("ostrelQueryGroupStats", groupId, &IRequestEngine::requestGroupStatsReport);
}

OSTREL_API int ostrelCreateBridge(const char* bridgeJson)
{
    // The one request here on Route::topologyLane; the others, deleteBridge included, take
    // Route::apiCallQueue.
    return RequestExports::queue("ostrelCreateBridge", Gate::started, Route::topologyLane, [&] {
        std::string json = copyText(bridgeJson);
        // Prints a fixed mark so that the bridge's JSON stays out of the log. Going through
        // oneTextRequest would print it.
        logLine("ostrelCreateBridge(%s)", "-cfg-");
        return Prepared::of([json = std::move(json)](IRequestEngine& engine) { engine.createBridge(json.c_str()); });
    });
}

OSTREL_API int ostrelDeleteBridge(const char* bridgeId)
{
    return oneTextRequest("ostrelDeleteBridge", bridgeId, &IRequestEngine::deleteBridge);
}

// The JSON is the request's one text, so it is also what the debug line shows.
OSTREL_API int ostrelBeginFileRecording(const char* fileRecordingRequestJson)
{
    return oneTextRequest("ostrelBeginFileRecording", fileRecordingRequestJson, &IRequestEngine::beginFileRecording);
}

OSTREL_API int ostrelEndFileRecording(const char* recordingId)
{
    return oneTextRequest("ostrelEndFileRecording", recordingId, &IRequestEngine::endFileRecording);
}

OSTREL_API int ostrelBeginGroupPcmPowerTracking(const char* groupId)
{
    return oneTextRequest("ostrelBeginGroupPcmPowerTracking", groupId, &IRequestEngine::beginGroupPcmPowerTracking);
}

OSTREL_API int ostrelEndGroupPcmPowerTracking(const char* groupId)
{
    return oneTextRequest("ostrelEndGroupPcmPowerTracking", groupId, &IRequestEngine::endGroupPcmPowerTracking);
}

} // extern "C"
