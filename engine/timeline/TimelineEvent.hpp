// One recorded thing that happened on a group: a received or transmitted transmission (with its
// audio, or without when the group records no audio) or an event the application added. Its JSON
// form ({"ostrelEvent": {...}} when wrapped) is its metadata in files, rows and reports.
//
// Threads: the group's queue is the single writer of every field; the audio buffer has its own
// lock; the saved flags are atomic because saves and grooming read them from the worker queue.
// Log tag "TimelineEvent".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/timeline/AudioRecordingBuffer.hpp"
#include "engine/timeline/TimelineEventField.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/memory/SmartBuffer.hpp"

class Timeline;
namespace TimelineDatabase {
class RowWrite;
}

class TimelineEvent : public ReferenceCountedObject {
public:
    // Content kinds.
    static constexpr int32_t contentNone = 0;
    static constexpr int32_t contentAudio = 1; // has an AudioRecordingBuffer, saved as RIFF/WAVE
    static constexpr int32_t contentJson = 6; // saved as a JSON file
    // The largest attachment a host may add to an event: its hex text, twice as long, is saved,
    // indexed and reported whole.
    static constexpr size_t maxBlobAttachmentBytes = 4u * 1024u * 1024u;

    TimelineEvent();
    ~TimelineEvent() override;

    // Releases the audio buffer and returns every field to the state of a new event; the blob
    // attachment, the stored "audio" object and the last-read event JSON stay.
    void reset();

    // Takes a reference on the new buffer and releases the old one.
    void setAudioBuffer(AudioRecordingBuffer* buffer);
    AudioRecordingBuffer* audioBuffer() const { return audioBuffer_.get(); }

    // Clears this event's and its timeline's saved flags; every change of content calls it.
    void markDirty();
    void markSaved() { saved_ = true; }
    bool isSaved() const { return saved_; }
    // A recording a flood on its group may have begun: its saves wait behind those of groups under
    // none, so that a stop writes theirs first. Set when it begins, before any save.
    void setSavedBehindFloods(bool behind) { savedBehindFloods_ = behind; }
    bool savedBehindFloods() const { return savedBehindFloods_; }

    // Appends 16-bit PCM (audio events only).
    void writeAudio(const int16_t* samples, size_t count);
    // Ends, saves, releases the audio memory, reports the end and takes the event off its
    // timeline. Only the first call does anything.
    void end();
    // When the recording began and ended (epoch ms), when that was not when it was opened and
    // ended: a talk handled after it arrived. An end earlier than the start is the start.
    void setStartedMs(uint64_t epochMs);
    void setEndedMs(uint64_t epochMs);
    // Writes the event's file and row when it changed since its last save.
    bool save();

    // Compact, keys ascending; wrapped: {"ostrelEvent":<object>}. Empty when no text can be made.
    std::string serialize(bool wrap) const;
    // The wrapped form of a text serialize(false) made (empty stays empty).
    static std::string wrapped(const std::string& text);
    bool fromJson(const nlohmann::json& object);
    bool deserialize(const std::string& text);

    // Setters of the metadata fields; each marks the event dirty.
    void setThisNodeId(const std::string& value);
    void setDirection(int32_t value);
    void setGroupId(const std::string& value);
    void setGroupName(const std::string& value);
    void setAlias(const std::string& value);
    void setNodeId(const std::string& value);
    void setRxTxFlags(uint16_t value);
    void setRxTxPriority(uint16_t value);
    void setRxTxSubchannelTag(uint16_t value);
    void setTxId(uint32_t value);
    // JSON events only: a text that parses becomes the attachment; anything else changes nothing.
    bool setJsonAttachment(const std::string& text);
    // The same with a value parsed already, on another thread (TimelineEventJson), and its compact
    // text made there too when given: a large attachment is then not written out by the thread
    // that ends the event.
    bool setParsedJsonAttachment(nlohmann::json parsed, std::string rendered = std::string());
    // The attachment as its compact text alone (TimelineEventJson::takeRendered, never empty), the
    // value it was read from already freed where it was read: whatever its size, the thread that
    // ends the event only moves a text. jsonAttachment() then reads null.
    bool setRenderedJsonAttachment(std::string rendered);
    // Replaces the attachment bytes (nothing while the attachment is locked).
    void setBlobAttachment(const uint8_t* bytes, size_t length);
    // The same, with the bytes' hex text (Utils::hexEncode) made beforehand on another thread: a
    // large attachment is then not encoded by the thread that ends the event.
    void setBlobAttachment(const uint8_t* bytes, size_t length, std::string hex);
    void setArchived(bool archived);

    const std::string& id() const { return id_; }
    int32_t type() const { return type_; }
    int32_t contentKind() const { return contentKind_; }
    uint64_t started() const { return started_; }
    uint64_t ended() const { return ended_; }
    bool inProgress() const { return inProgress_; }
    bool archived() const { return archived_; }
    const std::string& uri() const { return uri_; }
    const nlohmann::json& storedAudio() const { return audio_; }
    const nlohmann::json& eventJson() const { return eventJson_; }
    Timeline* timeline() const { return timeline_; }

    const TimelineEventField<std::string>& thisNodeId() const { return thisNodeId_; }
    const TimelineEventField<int32_t>& direction() const { return direction_; }
    const TimelineEventField<std::string>& groupId() const { return groupId_; }
    const TimelineEventField<std::string>& groupName() const { return groupName_; }
    const TimelineEventField<std::string>& alias() const { return alias_; }
    const TimelineEventField<std::string>& nodeId() const { return nodeId_; }
    const TimelineEventField<uint16_t>& rxTxFlags() const { return rxTxFlags_; }
    const TimelineEventField<uint16_t>& rxTxPriority() const { return rxTxPriority_; }
    const TimelineEventField<uint16_t>& rxTxSubchannelTag() const { return rxTxSubchannelTag_; }
    const TimelineEventField<uint32_t>& txId() const { return txId_; }
    const TimelineEventField<nlohmann::json>& jsonAttachment() const { return jsonAttachment_; }
    const SmartBuffer<unsigned char>& blobAttachment() const { return blobAttachment_; }
    SmartBuffer<unsigned char>& blobAttachment() { return blobAttachment_; }

private:
    friend class Timeline;

    // Tells the quota manager how much audio the buffer lost for want of memory, if any.
    void reportShortfall(const AudioRecordingBuffer& buffer);
    static constexpr char wrapPrefix[] = "{\"ostrelEvent\":";

    // Appends the compact object serialize(false) returns.
    void writeJson(std::string& out) const;
    // save() with the event's text as serialize(false) made it just now.
    bool saveText(const std::string& text);
    // The row write of this event as it is now, with the given metadata; null without a database.
    std::unique_ptr<TimelineDatabase::RowWrite> prepareRow(const std::string& metadata) const;

    std::atomic<Timeline*> timeline_{nullptr}; // owning timeline, no reference held; null once unlisted

    int32_t type_ = 0;
    int32_t contentKind_ = contentNone;
    std::string id_;
    uint64_t started_ = 0;
    uint64_t ended_ = 0;
    bool inProgress_ = true;
    bool archived_ = false;
    nlohmann::json audio_;
    std::string uri_;
    RefPtr<AudioRecordingBuffer> audioBuffer_;
    std::atomic<bool> saved_{false};
    bool savedBehindFloods_ = false;
    TimelineEventField<std::string> thisNodeId_;
    TimelineEventField<int32_t> direction_;
    TimelineEventField<std::string> groupId_;
    TimelineEventField<std::string> groupName_;
    TimelineEventField<std::string> alias_;
    TimelineEventField<std::string> nodeId_;
    TimelineEventField<uint16_t> rxTxFlags_;
    TimelineEventField<uint16_t> rxTxPriority_;
    TimelineEventField<uint16_t> rxTxSubchannelTag_;
    TimelineEventField<uint32_t> txId_;
    nlohmann::json eventJson_;
    TimelineEventField<nlohmann::json> jsonAttachment_;
    std::string jsonAttachmentText_; // the attachment's compact text when it came with it, else empty
    SmartBuffer<unsigned char> blobAttachment_;
    std::string blobAttachmentHex_; // the attachment's hex text when it came with it, else empty
    bool overflowLogged_ = false;
    bool endCalled_ = false;
};
