// Recordings of the default microphone into a file, on the host's request. The device, the
// subscription and the map work run on "engineMainQ" (the microphone's subscription list has no
// lock); the file is written on "slowIo", as timeline saves are.
#include "engine/core/Engine.hpp"

#include "engine/audio/AudioInput.hpp"
#include "engine/audio/Recording.hpp"
#include "shared/descriptors/BridgeDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "Engine";
constexpr const char* noDetail = "{}";

} // namespace

bool Engine::beginFileRecording(const char* requestJson)
{
    TaskExecutor* queue = mainQueue.get();
    return queue != nullptr
           && queue->submit(
               "beginFileRecording",
               [this, text = std::string(requestJson == nullptr ? "" : requestJson)] { beginFileRecordingNow(text); });
}

bool Engine::endFileRecording(const char* recordingId)
{
    TaskExecutor* queue = mainQueue.get();
    return queue != nullptr
           && queue->submit("endFileRecording", [this, id = std::string(recordingId == nullptr ? "" : recordingId)] {
                  endFileRecordingNow(id);
              });
}

void Engine::beginFileRecordingNow(const std::string& requestJson)
{
    ConfigurationObjects::FileRecordingRequest request;
    bool read = false;
    try {
        read = request.deserialize(requestJson.c_str());
    } catch (...) {
        read = false;
    }
    // A request that cannot be read would record with made-up values: nothing is kept.
    if (!read) {
        getLogger()->e(logTag, "cannot read file recording request");
        onAudioRecordingFailed(request.id.c_str(), noDetail);
        return;
    }
    // A second request under a running id would leave the first one unwritten and holding its
    // microphone for ever.
    if (fileRecordings.count(request.id) != 0) {
        getLogger()->e(logTag, "file recording '%s' is already running", Utils::logExcerpt(request.id).c_str());
        onAudioRecordingFailed(request.id.c_str(), noDetail);
        return;
    }
    AudioInput* microphone = createAudioInput(0);
    if (microphone == nullptr) {
        getLogger()->e(logTag, "cannot create audio device for recording");
        onAudioRecordingFailed(request.id.c_str(), noDetail);
        return;
    }
    auto recording =
        std::make_shared<Recording>(*this, microphone, request.fileName, static_cast<int64_t>(request.maxMs));
    if (!recording->start()) {
        recording.reset();
        releaseAudioInput(microphone);
        onAudioRecordingFailed(request.id.c_str(), noDetail);
        return;
    }
    fileRecordings[request.id] = FileRecording{microphone, std::move(recording)};
    onAudioRecordingStarted(request.id.c_str(), noDetail);
}

void Engine::endFileRecordingNow(const std::string& id)
{
    const auto found = fileRecordings.find(id);
    if (found == fileRecordings.end())
        return;
    FileRecording entry = std::move(found->second);
    fileRecordings.erase(found);
    entry.recording->stop();
    releaseAudioInput(entry.microphone);
    std::shared_ptr<Recording> recording = std::move(entry.recording);
    const auto finish = [this, recording, id] {
        recording->writeFile();
        onAudioRecordingEnded(id.c_str(), noDetail);
    };
    // A stopping engine no longer takes slow tasks: the file is written here then.
    if (!slowQueue || !slowQueue->submit("endFileRecording", finish))
        finish();
}

void Engine::endAllFileRecordings()
{
    while (!fileRecordings.empty()) {
        // A copy: the entry and its key go before the end is reported.
        const std::string id = fileRecordings.begin()->first;
        endFileRecordingNow(id);
    }
}
