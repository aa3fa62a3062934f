// The per-group list of live timeline events. The timeline manager creates it and hands it its
// storage directory, signing material, database, saver, quota manager and notifier, all of
// which belong to the manager or the engine and outlive the timeline (no references held).
//
// Threads: events are begun, changed and ended on the group's queue; grooming looks events up and
// removes them from the worker queue. The lock guards the event list; it is never held while the
// notifier is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/IGroupTimelineEventNotifier.hpp"
#include "engine/timeline/IQuotaManager.hpp"
#include "engine/timeline/ITimelineDatabaseOwner.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

struct sqlite3;
class TimelineSaver;
struct SaveBacklogAccount;

class Timeline : public ReferenceCountedObject {
public:
    // Report numbers of notify.
    static constexpr int reportStarted = 1;
    static constexpr int reportUpdated = 2;
    static constexpr int reportEnded = 3;

    Timeline(const std::string& groupId, const std::string& groupName);
    ~Timeline() override;

    // Set by the timeline manager before the first event is begun.
    void setThisNodeId(const std::string& nodeId) { thisNodeId_ = nodeId; }
    void setQuotaManager(IQuotaManager* quotaManager) { quotaManager_ = quotaManager; }
    void setNotifier(IGroupTimelineEventNotifier* notifier) { notifier_ = notifier; }
    void setDirectory(const std::string& directory);
    // Each drops the parsed key: the next signature parses the texts again.
    void setCertificate(const std::string& certificate);
    void setPrivateKey(const std::string& privateKey);
    // The texts' key parsed by the caller, shared by the timelines of one manager.
    void setSigningKey(std::shared_ptr<const EventSigner::Key> key);
    void setDatabase(sqlite3* database) { database_ = database; }
    void setSigningDisabled(bool disabled) { signingDisabled_ = disabled; }
    // Writes the events' files and rows; without one they are written on the caller's thread.
    void setSaver(TimelineSaver* saver) { saver_ = saver; }
    // The group's share of what waiting saves may hold; owned by the manager, may be null.
    void setBacklogAccount(SaveBacklogAccount* account) { backlogAccount_ = account; }
    SaveBacklogAccount* backlogAccount() const { return backlogAccount_; }
    // Set when a row of a stored event could not be written; owned by the manager, may be null.
    void setIndexIncompleteFlag(std::atomic<bool>* flag) { indexIncomplete_ = flag; }
    std::atomic<bool>* indexIncompleteFlag() const { return indexIncomplete_; }
    // Asked to compact the database after rows were written; may be null.
    void setDatabaseOwner(ITimelineDatabaseOwner* owner) { databaseOwner_ = owner; }
    ITimelineDatabaseOwner* databaseOwner() const { return databaseOwner_; }

    const std::string& groupId() const { return groupId_; }
    const std::string& groupName() const { return groupName_; }
    const std::string& thisNodeId() const { return thisNodeId_; }
    std::string directory() const;
    const std::string& certificate() const { return certificate_; }
    const std::string& privateKey() const { return privateKey_; }
    sqlite3* database() const { return database_; }
    TimelineSaver* saver() const { return saver_; }
    IQuotaManager* quotaManager() const { return quotaManager_; }
    // Not disabled and both certificate and key given.
    bool isSigningAvailable() const;
    // The certificate and key parsed on first use and kept; null when they do not load.
    std::shared_ptr<const EventSigner::Key> signingKey() const;

    // Opens and lists a new event, held only by the list: a caller that keeps it adds its own
    // reference. eventLimitBytes 0 means no limit on the event's audio.
    TimelineEvent* beginEvent(int32_t type, int32_t contentKind, int32_t direction, uint64_t eventLimitBytes);
    // reportStarted / reportUpdated / reportEnded to the notifier; other numbers do nothing.
    void notify(int report, const std::string& eventJson);
    // Called by TimelineEvent::end with the event's text: reports the end, then unlists the event.
    void onEventEnded(TimelineEvent* event, const std::string& eventJson);
    // Unlists without any report (grooming, an aborted transmission).
    void removeEvent(TimelineEvent* event);
    // The first listed event with this id, with a reference for the caller.
    RefPtr<TimelineEvent> findEvent(const std::string& id);
    // Saves every listed event that changed since its last save; true when all succeeded.
    bool save();

    // Runs a query of this group's stored events (parameters: TimelineQueryParameters JSON, empty
    // for the defaults) on the caller's thread and returns the compact result JSON. A free
    // statement's records stop at maxFreeStatementRows rows or maxFreeStatementBytes of column
    // names and values; the result then says "truncated": true. The database work, waiting for a
    // lock another connection holds included, ends and fails after maxQueryMs, or as soon as
    // keepGoing (when given) turns false.
    std::string query(const std::string& parametersText, const std::atomic<bool>* keepGoing = nullptr);
    static constexpr int64_t maxQueryMs = 5000;
    static constexpr uint64_t maxFreeStatementRows = 10000;
    static constexpr size_t maxFreeStatementBytes = 8u * 1024u * 1024u;

    size_t eventCount() const;
    bool isSaved() const { return saved_; }
    void markUnsaved() { saved_ = false; }

private:
    // Takes the event off the list; the list's reference is handed to the caller (null when the
    // event was not listed).
    RefPtr<TimelineEvent> unlist(TimelineEvent* event);

    const std::string groupId_;
    const std::string groupName_;
    std::string thisNodeId_;
    mutable std::mutex mutex_;
    std::vector<RefPtr<TimelineEvent>> events_; // guarded by mutex_
    IQuotaManager* quotaManager_ = nullptr;
    IGroupTimelineEventNotifier* notifier_ = nullptr;
    std::atomic<bool> saved_{false};
    // Its own lock: saves read it while the list lock is held.
    mutable std::mutex directoryMutex_;
    std::string directory_; // guarded by directoryMutex_
    std::string certificate_;
    std::string privateKey_;
    mutable std::mutex keyMutex_;
    mutable std::shared_ptr<const EventSigner::Key> signingKey_; // guarded by keyMutex_
    mutable bool keyLoaded_ = false; // guarded by keyMutex_
    sqlite3* database_ = nullptr;
    bool signingDisabled_ = false;
    TimelineSaver* saver_ = nullptr;
    SaveBacklogAccount* backlogAccount_ = nullptr;
    std::atomic<bool>* indexIncomplete_ = nullptr;
    ITimelineDatabaseOwner* databaseOwner_ = nullptr;
};
