/*
 * Keeps a group's live events from beginEvent, which fills and lists one, until onEventEnded or
 * removeEvent takes it off through unlist. A listed event points back here through timeline_;
 * unlisting and the destructor clear that pointer. The list, the directory and the parsed signing
 * key have separate locks. save takes the directory's lock while holding the list's, so taking
 * them in the opposite order could deadlock.
 */
#include "engine/timeline/Timeline.hpp"

#include <algorithm>

#include "shared/Utils.hpp"

Timeline::Timeline(const std::string& groupId, const std::string& groupName) : groupId_(groupId), groupName_(groupName)
{
}

Timeline::~Timeline()
{
    std::vector<RefPtr<TimelineEvent>> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events.swap(events_);
    }
    // An event that outlives its timeline (a pending save holds it) must not reach back here.
    for (const RefPtr<TimelineEvent>& event : events)
        event->timeline_ = nullptr;
}

void Timeline::setDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(directoryMutex_);
    directory_ = directory;
}

std::string Timeline::directory() const
{
    std::lock_guard<std::mutex> lock(directoryMutex_);
    return directory_;
}

void Timeline::setCertificate(const std::string& certificate)
{
    certificate_ = certificate;
    setSigningKey(nullptr);
}

void Timeline::setPrivateKey(const std::string& privateKey)
{
    privateKey_ = privateKey;
    setSigningKey(nullptr);
}

void Timeline::setSigningKey(std::shared_ptr<const EventSigner::Key> key)
{
    std::lock_guard<std::mutex> lock(keyMutex_);
    // Null means "not parsed yet", so signingKey loads from the texts on its next call.
    keyLoaded_ = key != nullptr;
    signingKey_ = std::move(key);
}

std::shared_ptr<const EventSigner::Key> Timeline::signingKey() const
{
    std::lock_guard<std::mutex> lock(keyMutex_);
    if (!keyLoaded_) {
        // Set before the result is known: a failed load is remembered as null and not tried again
        // until a setter resets the flag.
        keyLoaded_ = true;
        signingKey_ = EventSigner::Key::load(certificate_, privateKey_);
    }
    return signingKey_;
}

bool Timeline::isSigningAvailable() const
{
    // Looks only at the texts without parsing them, so signingKey may still give null when this is
    // true.
    return !signingDisabled_ && !certificate_.empty() && !privateKey_.empty();
}

TimelineEvent* Timeline::beginEvent(int32_t type, int32_t contentKind, int32_t direction, uint64_t eventLimitBytes)
{
    // The folder is made when the event is saved, and only there: never a fallback elsewhere,
    // which would put recordings and their rows outside the storage root for good.
    const std::string folder = directory();

    TimelineEvent* event = new TimelineEvent();
    event->timeline_ = this;
    event->id_ = Utils::generateUuid();
    event->setThisNodeId(thisNodeId_);
    event->type_ = type;
    event->contentKind_ = contentKind;
    event->setDirection(direction);
    event->started_ = uint64_t(Utils::getEpochMs());
    event->setGroupId(groupId_);
    event->setGroupName(groupName_);
    event->uri_ =
        "file://" + folder + "/" + event->id_ + (contentKind == TimelineEvent::contentAudio ? ".wav" : ".json");
    if (contentKind == TimelineEvent::contentAudio) {
        AudioRecordingBuffer* buffer = new AudioRecordingBuffer();
        buffer->setQuotaManager(quotaManager_);
        buffer->setEventLimitBytes(eventLimitBytes);
        event->setAudioBuffer(buffer);
    }
    {
        // Listed last, so findEvent on another thread only meets an event whose fields are filled
        // in.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(event);
    }
    // Cleared after listing: the other way round, a save in between could set it true without
    // having seen this event, and later saves would skip it.
    saved_ = false;
    return event;
}

void Timeline::notify(int report, const std::string& eventJson)
{
    if (notifier_ == nullptr)
        return;
    switch (report) {
    case reportStarted:
        notifier_->onGroupTimelineEventStarted(groupId_.c_str(), eventJson.c_str(), nullptr);
        break;
    case reportUpdated:
        notifier_->onGroupTimelineEventUpdated(groupId_.c_str(), eventJson.c_str(), nullptr);
        break;
    case reportEnded:
        notifier_->onGroupTimelineEventEnded(groupId_.c_str(), eventJson.c_str(), nullptr);
        break;
    default:
        break;
    }
}

void Timeline::onEventEnded(TimelineEvent* event, const std::string& eventJson)
{
    if (event == nullptr)
        return;
    // Reported while the event is still listed; the unlisting after it may drop the last
    // reference, so event must not be used after that.
    notify(reportEnded, eventJson);
    unlist(event); // the list's reference goes with the returned holder
}

void Timeline::removeEvent(TimelineEvent* event)
{
    unlist(event);
}

RefPtr<TimelineEvent> Timeline::unlist(TimelineEvent* event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares addresses only, so an event that is not listed is never dereferenced.
    auto it = std::find_if(events_.begin(), events_.end(),
                           [event](const RefPtr<TimelineEvent>& listed) { return listed.get() == event; });
    if (it == events_.end())
        return RefPtr<TimelineEvent>();
    // Moved out before the erase, so the event stays alive for the line that clears its back
    // pointer.
    RefPtr<TimelineEvent> unlisted = std::move(*it);
    events_.erase(it);
    event->timeline_ = nullptr;
    return unlisted;
}

RefPtr<TimelineEvent> Timeline::findEvent(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RefPtr<TimelineEvent>& event : events_) {
        if (event->id() == id)
            return event;
    }
    return RefPtr<TimelineEvent>();
}

bool Timeline::save()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (directory().empty() || saved_)
        return true;
    bool all = true;
    for (const RefPtr<TimelineEvent>& event : events_)
        all = event->save() && all;
    saved_ = all;
    return all;
}

size_t Timeline::eventCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}
