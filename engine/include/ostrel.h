/* The Ostrel Engine's C interface: plain functions, JSON texts in and out, int result codes.
 *
 * Result codes: 0 ok (or queued), -1 invalid argument, -2 not initialised, -3 already initialised,
 * -4 general failure, -5 not started, -6 already started, -8 crypto module failure, -9 already
 * registered. The outcome of queued work reaches the host only as an event.
 *
 * Texts returned by text-returning exports stay valid until the next such call on the same thread.
 * Texts and byte blocks handed to callbacks stay valid only until the callback returns.
 *
 * A JSON text nested more than 512 levels deep is refused like a malformed one. In the texts the
 * library writes, bytes that are not UTF-8 (of a file name, a certificate field, a peer's alias)
 * stand as U+FFFD; every key is written. */
#ifndef OSTREL_H
#define OSTREL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_API __attribute__((visibility("default")))

/* ---- Interface frame: logging, version and the notification switch ---- */

/* The process's logger object (an ILogger for C++ code in the same process); null before set-up. */
OSTREL_API void* ostrelGetLoggerNative(void);
/* The engine's version text: three dot-separated decimal numbers. */
OSTREL_API const char* ostrelGetVersion(void);
/* 0 fatal .. 4 debug; -1 for any other level. */
OSTREL_API int ostrelSetLogLevel(int level);
/* System-log output on when enable is exactly 1, off otherwise. */
OSTREL_API int ostrelEnableSyslog(int enable);
/* Text appended to every log tag; null or empty removes it. */
OSTREL_API int ostrelSetLogTagExtension(const char* extension);
/* The host's log output: every line goes to hook (on the notification thread) instead of the
 * console; null gives the console back. Lines logged before ostrelInitialize are held and handed
 * over, in order, once it has run. */
typedef void (*OstrelLogHook)(int level, const char* tag, const char* message);
OSTREL_API int ostrelSetLoggingOutputOverride(OstrelLogHook hook);
/* 0 switches event delivery off (events are dropped), anything else on. */
OSTREL_API int ostrelEnableNotifications(int enable);
/* Writes message under tag at level (0 fatal .. 4 debug); -2 before ostrelInitialize. */
OSTREL_API int ostrelLogMsg(int level, const char* tag, const char* message);

/* ---- Library lifecycle ----
 * The six functions below run one at a time, whatever thread calls them: a call made while another
 * is under way waits for it, then answers for the state it finds (a second ostrelInitialize -3, a
 * second ostrelStart -6, a second ostrelStop -5, a second ostrelShutdown -2). Called from inside
 * any host code the library runs (an event callback, the log hook, an audio or network device
 * callback, the timer callback), on whatever thread, they are refused at once with an error line,
 * since the library's threads they would stop or wait for may be that very thread or be waiting
 * for it: ostrelStart, ostrelStop and ostrelShutdown answer -1, ostrelInitialize -3,
 * ostrelWin32LibraryInit false and ostrelWin32LibraryDeinit 0.
 * Request functions may be called from any thread at any time, during a shutdown too: they answer
 * -2 once the queues are gone and never touch a queue being deleted. */

/* Process-wide set-up (also done when the library is loaded); true on success. */
OSTREL_API bool ostrelWin32LibraryInit(void);
/* Stops everything and releases the engine, the queues, every thread of the library and the
 * process-wide state, with or without ostrelShutdown first (a running engine's stop waiting as
 * ostrelShutdown's does); 1. Refused (0) from a callback, log
 * hook, device or timer callback, whose thread it would have to stop. Calls under way on other
 * threads end before anything is released; calls made while it runs answer as a library that is
 * not set up would (-2 from the functions that need ostrelInitialize, -4 or "" from the store,
 * crypto and recording functions) and touch nothing. Once it has returned, ostrelWin32LibraryInit
 * (or any store, crypto or recording function) sets the library up again. Events and log lines
 * not yet delivered are discarded; an event callback or the log hook running when it is called is
 * waited for without a limit (one that never returns holds it). The log hook is dropped (lines go
 * to the console until ostrelSetLoggingOutputOverride sets it again), while the callback table is
 * kept for the next life. */
OSTREL_API int ostrelWin32LibraryDeinit(void);
/* Creates the interface's queues and the engine. Null texts read as empty; the identity must at
 * least be "{}". 0; -1 when the policy or the identity does not read; -3 when already initialised;
 * -4 when the engine refuses its set-up (among others: no identity certificate and key in the
 * policy's "security" "certificate" nor a store entry tagged "-enginedefault"; a certificate whose
 * key does not load or belongs to another certificate, for the identity as for the "timelines"
 * "security" pair that signs recordings; a certificate that does not load at all (missing file,
 * PEM block that is not a certificate) for the pair that signs recordings, when recordings are
 * signed; or no usable network interface when the policy names none), with a fatal line saying
 * which; -8 when the crypto module failed. A
 * failed call leaves nothing behind but, at most, a log hook still running (below): it may be
 * called again. A refused call has handed the lines that say why to the log hook when it returns
 * (waiting up to 5 s for a hook that is behind, and no longer: a hook still inside then is left
 * running, its remaining lines dropped, and its thread ends when it returns; the library must not
 * be unloaded meanwhile, and the next life's hook calls and callbacks may run while it still
 * does, two at once). The signing pair is read
 * here, once: files changed later do not change the pair that signs recordings until the next
 * initialise. Certificates' validity dates are not checked (an expired identity is accepted). */
OSTREL_API int ostrelInitialize(const char* enginePolicyJson, const char* identityJson, const char* initializationText);
/* Starts the engine (0, -2, -4, -6); onEngineStarted follows. Not from a callback. */
OSTREL_API int ostrelStart(void);
/* Queues the engine's stop and returns (0, -2, -5); onEngineStopped follows. Datagrams that arrive
 * once the stop has begun are not taken in; those that arrived before it are recorded. What the
 * groups sent before it leaves before the stop ends (a sender that has not sent it all 5 s after
 * its close gives the rest up, with a line that counts it). Called from a host's thread while ostrelStart runs on
 * another, it first cuts the start short (as ostrelCutStartShort) and waits for it to return. */
OSTREL_API int ostrelStop(void);
/* Stops the engine if needed and releases the queues and the engine: 0, -1 or -2. Not from a
 * callback. The stop comes after every request already queued, which all run (and are saved)
 * first, however many; it waits, as ostrelStop's does, for the senders up to 5 s after their closes
 * and then for the index's close (5.3-7.7 s measured behind a sender that took nothing). Events and the hook's log
 * lines not yet delivered are discarded (lines for the standard output are written first, up to 2 s); an event callback
 * or the log hook running when it is called is waited for without a limit (one that never returns holds it). */
OSTREL_API int ostrelShutdown(void);
/* Timeline saves (recordings and event files with their index rows) running or queued now, and all
 * begun since the library was loaded; either pointer may be null. Callable at any time from any
 * thread, a stop in progress included: a host that bounds its stop can tell saving from hanging.
 * 0, or -1 when both pointers are null. */
OSTREL_API int ostrelGetTimelineSaveActivity(uint64_t* savesInProgress, uint64_t* savesBegun);
/* Timeline saves whose file could not be written (the recording is lost), and those saved unsigned
 * though they were to be signed, since the library was loaded. Callable at any time from any thread. 0, or -1 when the
 * pointer is null. */
OSTREL_API int ostrelGetTimelineSaveFailures(uint64_t* savesFailed);
/* Rows of saved recordings and events not in the timeline index now: those waiting for a database
 * that refused them (held by another connection, a full disk), written once it answers, and those
 * left to the next start's rebuild of the index. Callable at any time from any thread. 0, or -1
 * when the pointer is null. */
OSTREL_API int ostrelGetTimelineRowsUnwritten(uint64_t* rowsUnwritten);
/* What the timeline index waits for the database to do, refused for now (held by another
 * connection, a full disk) and tried again every few seconds: rows of groomed (deleted) files still
 * in the index, and the stored recordings and events that a rebuild of the index has to go through
 * (0 when no rebuild waits; any of them may lack its row until then). Callable at any time from any
 * thread; either pointer may be null. 0, or -1 when both pointers are null. */
OSTREL_API int ostrelGetTimelineIndexWaits(uint64_t* groomedRowsWaiting, uint64_t* rebuildFilesWaiting);
/* For a host asked to stop while the engine's start waits for its timeline index, which another
 * process holds: from now until the engine's stop closes the index, a statement that finds it held
 * by another connection gives up at once instead of waiting for the lock, so the start ends soon
 * and the stop can follow (what is not written then is left to the next start's rebuild, as a stop
 * leaves it). Callable at any time from any thread, a start in progress included. 0. */
OSTREL_API int ostrelStopWaitingForLocks(void);
/* For a host asked to stop while ostrelStart runs on another thread: the start ends soon, and the
 * stop can follow. It does what ostrelStopWaitingForLocks does, and a rebuild of the timeline index
 * that the start runs after an unclean stop (minutes on a store of millions of recordings) ends
 * after the batch of 128 recordings under way, its progress kept in the index: the next start goes
 * on after the last recording it indexed (an engine that is not stopped goes on with it at its first
 * housekeeping pass, a second after the start at the default "housekeeperIntervalMs"). Until then
 * recordings may lack their rows, and the stop records no clean shutdown. Holds until the engine's
 * stop closes the index. Callable at any time from any thread, a start in progress included. 0;
 * -5 when no start runs and no engine it started (before ostrelStart, after a stop, in an earlier
 * life): nothing is cut, and no later start is (ask again once the start has begun). */
OSTREL_API int ostrelCutStartShort(void);
/* Groups left or deleted since the library was loaded. Callable at any time from any thread, a stop
 * in progress included: a stop working through many groups keeps raising it. 0, or -1 when the
 * pointer is null. */
OSTREL_API int ostrelGetGroupActivity(uint64_t* groupsEnded);
/* Closes of the engine's database (the timeline index) running now: 1 from the moment a stop, its
 * recordings saved, begins to close it until it is closed, else 0. The close writes the clean-stop
 * mark and moves the write-ahead log into the file, each step waiting for the disk: seconds on a
 * loaded one. Callable at any time from any thread, a stop in progress included: a host that
 * bounds its stop can tell a slow disk from a hang. 0, or -1 when the pointer is null. */
OSTREL_API int ostrelGetIndexCloseActivity(uint64_t* closesInProgress);
/* Rebuilds of the timeline index running now (0 or 1) and the steps of every rebuild since the
 * library was loaded (a stored recording read, a row read or written, a batch begun or committed).
 * A stop waits for the rebuild's batch under way (up to 128 recordings; seconds on a machine that
 * gives it little CPU or a slow disk): a host that bounds its stop can tell a rebuild that moves from
 * a hang. Callable at any time from any thread, a stop in progress included. 0, or -1 when a pointer
 * is null. */
OSTREL_API int ostrelGetIndexRebuildActivity(uint64_t* rebuildsRunning, uint64_t* rebuildSteps);

/* ---- Host callback table ----
 * One pointer per event, in this fixed order; null means the host does not want the event. All
 * callbacks run on one engine thread, one at a time, in the order the events happened (within a
 * life: a callback or log hook a refused ostrelInitialize left running may still run beside the
 * next life's). */
typedef struct OstrelEventCallbacks {
    /* 0 */
    void (*onEngineStarted)(const char* payload);
    /* 1 */
    void (*onEngineStopped)(const char* payload);
    /* 2 */
    void (*onQsLeafPausingConnectionAttempt)(const char* id, const char* extra);
    /* 3 */
    void (*onQsLeafConnecting)(const char* id, const char* extra);
    /* 4 */
    void (*onQsLeafConnected)(const char* id, const char* extra);
    /* 5 */
    void (*onQsLeafDisconnected)(const char* id, const char* extra);
    /* 6 */
    void (*onQsLeafRoundtripReport)(const char* id, uint32_t rtMs, uint32_t rating, const char* extra);
    /* 7 */
    void (*onGroupCreated)(const char* id, const char* extra);
    /* 8 */
    void (*onGroupCreateFailed)(const char* id, const char* extra);
    /* 9 */
    void (*onGroupDeleted)(const char* id, const char* extra);
    /* 10 */
    void (*onGroupConnected)(const char* id, const char* extra);
    /* 11 */
    void (*onGroupConnectFailed)(const char* id, const char* extra);
    /* 12 */
    void (*onGroupDisconnected)(const char* id, const char* extra);
    /* 13 */
    void (*onGroupJoined)(const char* id, const char* extra);
    /* 14 */
    void (*onGroupJoinFailed)(const char* id, const char* extra);
    /* 15 */
    void (*onGroupLeft)(const char* id, const char* extra);
    /* 16 */
    void (*onGroupMembershipCountChanged)(const char* id, uint64_t count, const char* extra);
    /* 17 */
    void (*onGroupNodeDiscovered)(const char* id, const char* payload, const char* extra);
    /* 18 */
    void (*onGroupNodeRediscovered)(const char* id, const char* payload, const char* extra);
    /* 19 */
    void (*onGroupNodeUndiscovered)(const char* id, const char* payload, const char* extra);
    /* 20 */
    void (*onGroupRxStarted)(const char* id, const char* extra);
    /* 21 */
    void (*onGroupRxEnded)(const char* id, const char* extra);
    /* 22 */
    void (*onGroupRxSpeakersChanged)(const char* id, const char* payload, const char* extra);
    /* 23 */
    void (*onGroupRxMuted)(const char* id, const char* extra);
    /* 24 */
    void (*onGroupRxUnmuted)(const char* id, const char* extra);
    /* 25 */
    void (*onGroupTxStarted)(const char* id, const char* extra);
    /* 26 */
    void (*onGroupTxEnded)(const char* id, const char* extra);
    /* 27 */
    void (*onGroupTxFailed)(const char* id, const char* extra);
    /* 28 */
    void (*onGroupTxUsurpedByPriority)(const char* id, const char* extra);
    /* 29 */
    void (*onGroupMaxTxTimeExceeded)(const char* id, const char* extra);
    /* 30 */
    void (*onGroupTxMuted)(const char* id, const char* extra);
    /* 31 */
    void (*onGroupTxUnmuted)(const char* id, const char* extra);
    /* 32 */
    void (*onGroupAssetDiscovered)(const char* id, const char* payload, const char* extra);
    /* 33 */
    void (*onGroupAssetRediscovered)(const char* id, const char* payload, const char* extra);
    /* 34 */
    void (*onGroupAssetUndiscovered)(const char* id, const char* payload, const char* extra);
    /* 35: never called */
    void (*reserved35)(const char* id, const char* extra);
    /* 36: never called */
    void (*reserved36)(const char* id, const char* extra);
    /* 37: never called */
    void (*reserved37)(const char* id, const char* extra);
    /* 38 */
    void (*onGroupBlobSent)(const char* id, const char* extra);
    /* 39 */
    void (*onGroupBlobSendFailed)(const char* id, const char* extra);
    /* 40 */
    void (*onGroupBlobReceived)(const char* id, const char* payload, const uint8_t* bytes, uint64_t size,
                                const char* extra);
    /* 41 */
    void (*onGroupRtpSent)(const char* id, const char* extra);
    /* 42 */
    void (*onGroupRtpSendFailed)(const char* id, const char* extra);
    /* 43 */
    void (*onGroupRtpReceived)(const char* id, const char* payload, const uint8_t* bytes, uint64_t size,
                               const char* extra);
    /* 44 */
    void (*onGroupRawSent)(const char* id, const char* extra);
    /* 45 */
    void (*onGroupRawSendFailed)(const char* id, const char* extra);
    /* 46 */
    void (*onGroupRawReceived)(const char* id, const uint8_t* bytes, uint64_t size, const char* extra);
    /* 47 */
    void (*onGroupTimelineEventStarted)(const char* id, const char* payload, const char* extra);
    /* 48 */
    void (*onGroupTimelineEventUpdated)(const char* id, const char* payload, const char* extra);
    /* 49 */
    void (*onGroupTimelineEventEnded)(const char* id, const char* payload, const char* extra);
    /* 50 */
    void (*onGroupTimelineReport)(const char* id, const char* payload, const char* extra);
    /* 51 */
    void (*onGroupTimelineReportFailed)(const char* id, const char* extra);
    /* 52 */
    void (*onGroupTimelineGroomed)(const char* id, const char* payload, const char* extra);
    /* 53 */
    void (*onGroupHealthReport)(const char* id, const char* payload, const char* extra);
    /* 54 */
    void (*onGroupHealthReportFailed)(const char* id, const char* extra);
    /* 55 */
    void (*onBridgeCreated)(const char* id, const char* extra);
    /* 56 */
    void (*onBridgeCreateFailed)(const char* id, const char* extra);
    /* 57 */
    void (*onBridgeDeleted)(const char* id, const char* extra);
    /* 58 */
    void (*onGroupStatsReport)(const char* id, const char* payload, const char* extra);
    /* 59 */
    void (*onGroupStatsReportFailed)(const char* id, const char* extra);
    /* 60 */
    void (*onGroupRxVolumeChanged)(const char* id, uint16_t left, uint16_t right, const char* extra);
    /* 61 */
    void (*onGroupRxDtmf)(const char* id, const char* payload, const char* extra);
    /* 62 */
    void (*onEngineAudioDevicesRefreshed)(const char* payload);
    /* 63 */
    void (*onGroupReconfigured)(const char* id, const char* extra);
    /* 64 */
    void (*onGroupReconfigurationFailed)(const char* id, const char* extra);
    /* 65: never called */
    void (*reserved65)(const char* id, const char* extra);
    /* 66: never called */
    void (*reserved66)(const char* id, const char* extra);
    /* 67: never called */
    void (*reserved67)(const char* id, const char* extra);
    /* 68 */
    void (*onEngineGroupByGroupPcmPowerLevels)(const char* payload);
    /* 69 */
    void (*onEngineAudioDeviceEvent)(const char* payload);
} OstrelEventCallbacks;

/* Copies the whole table (it need not outlive the call); 0, or -1 for a null table, which keeps the
 * current one. May be called at any time.
 *
 * Threads of the host's callbacks, and what they may do:
 * - Event callbacks and the log hook run on "apiNotificationQ", one at a time: they may take as
 *   long as they like, but every later event and log line waits for them. The one exception: a
 *   hook a refused ostrelInitialize left running past its 5 s runs on while the next life's hook
 *   calls and callbacks come on a new "apiNotificationQ", so the hook may be called twice at once.
 * - Audio device callbacks, network device start and stop, and the high-resolution timer callback
 *   run on "engineMainQ", the queue of all group state, which every group waits for meanwhile: a
 *   few milliseconds at most. A task there that runs past the policy's "internals" "watchdog"
 *   "hangDetectionMs" (2,000 by default) aborts the process.
 * - A network device's reads run on its group's "appTransRdr" thread, each at most its time-out,
 *   and its writes on the group's "appTransWrt" thread, a few milliseconds each: a slow or failing
 *   device loses only its own group's datagrams. A leave, stop, deletion, shutdown or deinit gives
 *   the writer until 5 s after it to hand the device what is queued (what is left then is released
 *   unsent, counted in a warning "N queued datagrams discarded unsent", and the transmission's end
 *   says status 3), then 600 ms for a read (the device's stop should wake it), none at all on a
 *   device with a call still left in the host by an earlier stop; "engineMainQ" waits for neither
 *   past 100 ms. A call still in the host's code then is left there: when it returns the library does
 *   nothing more with it and touches nothing of the engine's, which may be gone by then (shut
 *   down, deinitialised, or a new life begun).
 * From any of them the host may call the request functions (they queue and return at once), the
 * device buffer functions and the store, crypto and recording functions; not the lifecycle
 * functions (refused, above), not ostrelGenerateMission (it waits for the request queue, which may
 * be waiting for the callback's thread; "" with an error line), and from "engineMainQ" not
 * ostrelAudioDeviceReadBuffer, which waits for "engineMainQ" itself (-1 at once there, with an
 * error line; ostrelGetAudioDevices answers "" there). */
OSTREL_API int ostrelRegisterEventCallbacks(const OstrelEventCallbacks* callbacks);

/* ---- Requests: groups, transmission, data, timelines, bridges, recordings ----
 * Each checks that the library is initialised (-2) and started (-5; ostrelSetMissionId and
 * ostrelEnableWatchdog need only initialised), copies its arguments (a null text reads as empty,
 * byte blocks are copied: the caller may reuse them at once) and queues the request: 0 when queued,
 * -4 when it could not be (among others when 100,000 requests are already waiting). The outcome
 * arrives as an event. */

/* Create, join and leave pass through the topology lane, which may pace them. Creation answers with
 * onGroupCreated or onGroupCreateFailed, whose extra text {"groupCreationDetail":{"id","status"}}
 * has status 1 when created, else: 0 a set-up step failed (see the error line), -1 empty
 * configuration, -2 both "quaystones" and "quaystoneCluster", -3 the id exists, -5 unreadable (or
 * an id that cannot be a folder name for a group that records), -6 media encryption, -8 no speaker
 * ("audio" "outputId"), -9 encoder not available, -11 "appTransport" without "id", -12/-13 "audio"
 * "inputHardwareId"/"outputHardwareId" (not supported). An "inputId" or "outputId" that names no
 * device, or one of the other direction, gets none (never the default device): no speaker fails
 * the creation (-8), no microphone fails each transmission (-8). A join answers onGroupJoined, then
 * onGroupConnected; a transmission begun before onGroupConnected fails (onGroupTxFailed). The
 * status of onGroupTxFailed ({"groupTxDetail":{"status",...}}), in the order checked: -1 not an
 * audio group, -13 a re-begin without a transmission, -11 a bridged group not in multistream
 * mode, -5 unreadable advanced parameters, -7 others transmit at a priority this one does not
 * override, -8 no microphone or an unreadable "audioUri" (so a group without a microphone that is
 * not yet connected answers -8, not -3), -2 not joined, -3 joined but not yet connected, -6 a
 * talker of higher priority is heard, -7 within the hang time after a reception on a group without
 * "fdx" ("nonFdxMsHangRemaining": the ms left). */
OSTREL_API int ostrelCreateGroup(const char* groupJson);
/* A transmission or a reception under way ends (onGroupTxEnded, onGroupRxEnded) before
 * onGroupDeleted, as on a leave: each start the host was told of gets exactly one end. */
OSTREL_API int ostrelDeleteGroup(const char* groupId);
OSTREL_API int ostrelJoinGroup(const char* groupId);
/* A transmission or a reception under way ends (onGroupTxEnded, onGroupRxEnded); what the group
 * sent leaves before its connections close, waited for at most 100 ms: the rest is left to the
 * senders (sent within 5 s, or discarded and counted in a line), and the end then says so with
 * status 3, as it does whenever a datagram of the transmission did not leave. */
OSTREL_API int ostrelLeaveGroup(const char* groupId);
OSTREL_API int ostrelReconfigureGroup(const char* groupId, const char* groupJson);
OSTREL_API int ostrelSetGroupRules(const char* groupId, const char* rulesJson);
OSTREL_API int ostrelMuteGroupRx(const char* groupId);
OSTREL_API int ostrelUnmuteGroupRx(const char* groupId);
OSTREL_API int ostrelMuteGroupTx(const char* groupId);
OSTREL_API int ostrelUnmuteGroupTx(const char* groupId);
OSTREL_API int ostrelSetGroupRxTag(const char* groupId, uint16_t rxTag);
OSTREL_API int ostrelSetGroupRxVolume(const char* groupId, int left, int right);
OSTREL_API int ostrelBeginGroupTx(const char* groupId, int txPriority, unsigned txFlags);
/* -4 when the parameters cannot be read; nothing is queued then. */
OSTREL_API int ostrelBeginGroupTxAdvanced(const char* groupId, const char* advancedTxParamsJson);
/* onGroupTxEnded follows once nothing of the transmission waits on its paths (its trailers have
 * left the process or been given up), so a host may leave the group or stop the engine on that event
 * without cutting it short: {"groupTxDetail":{...,"status":2}} only when every datagram of it left,
 * on every path. Status 3: some did not (a failed send, a target the system cannot reach, an
 * overflow, a discard at a close) or still waited when it was reported, as the wait for them ran out
 * (10 s) or a leave, stop, delete or failover closed the path first (a talker that needs the whole
 * transmission sent takes it as a failure). */
OSTREL_API int ostrelEndGroupTx(const char* groupId);
/* flag 1 announces the descriptor at once. */
OSTREL_API int ostrelUpdatePresenceDescriptor(const char* groupId, const char* presenceDescriptorJson, int flag);
OSTREL_API int ostrelSetMissionId(const char* missionId);
/* Overtakes the requests already waiting. */
OSTREL_API int ostrelEnableWatchdog(int enable);
/* Validates nothing: -4 for a non-empty text with a non-null second argument, -1 otherwise; the
 * second argument is never read. */
OSTREL_API int ostrelValidateConfiguration(const char* configurationJson, void* reserved);

/* -1 for a null or empty block (after the -2 and -5 checks). */
OSTREL_API int ostrelSendGroupBlob(const char* groupId, const uint8_t* bytes, size_t size, const char* blobInfoJson);
OSTREL_API int ostrelSendGroupRaw(const char* groupId, const uint8_t* bytes, size_t size, const char* json);
OSTREL_API int ostrelSendGroupRtp(const char* groupId, const uint8_t* bytes, size_t size, const char* rtpHeaderJson);
OSTREL_API int ostrelRegisterGroupRtpHandler(const char* groupId, uint16_t payloadId);
OSTREL_API int ostrelUnregisterGroupRtpHandler(const char* groupId, uint16_t payloadId);
/* The block is optional (null or size 0: no attachment). At most 4 MiB (4,194,304 bytes) of block
 * and 1 MiB (1,048,576 bytes) of event JSON: -1 with an error line for a larger one, and nothing
 * is queued. The JSON is read, written out and its parsed value freed on "apiCallQ": "engineMainQ"
 * only moves the text. */
OSTREL_API int ostrelAddGroupTimelineEvent(const char* groupId, const char* eventJson, const uint8_t* bytes,
                                           size_t size);
OSTREL_API int ostrelUpdateGroupTimelineEvent(const char* groupId, const char* eventJson, const uint8_t* bytes,
                                              size_t size);
OSTREL_API int ostrelDeleteGroupTimelineEvent(const char* groupId, const char* eventId);
/* The query, every key optional: "maxCount" (50; 0 or less: all), "mostRecentFirst" (true for an
 * empty text, false when an object omits it), "startedOnOrAfter" and "endedOnOrBefore" (ms since
 * 1970, 0: no bound), "onlyDirection" (1 received, 2 sent), "onlyType", "onlyAlias", "onlyNodeId",
 * "onlyTxId" (0 or empty: any), "onlyCommitted" (true: not events in progress), or "sql": one
 * reading statement of the host's own, whose records stop at 10,000 rows or 8 MiB ("truncated": true
 * in a result cut there). Queries run on "slowIo", one at a time, each ended with an error after
 * 5 s; at most 8 wait (a query behind 8 slow ones may wait 40 s before it runs), and one asked
 * while 8 wait is refused. onGroupTimelineReport answers {"success","count","started","ended",
 * "events" (or "records" for "sql"),"execMs"}, or "success" false with "errorMessage", also for a
 * query under way when ostrelStop comes; a group without a timeline, or a refused query,
 * onGroupTimelineReportFailed. A host event (ostrelAddGroupTimelineEvent) has "type" 3. */
OSTREL_API int ostrelQueryGroupTimeline(const char* groupId, const char* queryJson);
OSTREL_API int ostrelQueryGroupHealth(const char* groupId);
OSTREL_API int ostrelQueryGroupStats(const char* groupId);
/* Through the topology lane, like group creation. */
OSTREL_API int ostrelCreateBridge(const char* bridgeJson);
OSTREL_API int ostrelDeleteBridge(const char* bridgeId);
OSTREL_API int ostrelBeginFileRecording(const char* fileRecordingRequestJson);
OSTREL_API int ostrelEndFileRecording(const char* recordingId);
OSTREL_API int ostrelBeginGroupPcmPowerTracking(const char* groupId);
OSTREL_API int ostrelEndGroupPcmPowerTracking(const char* groupId);

/* ---- Host devices, platform reports and the host timer ---- */

/* The host's audio device: called with the device id, an instance id, an operation (1 create an
 * instance: return its id, 1 or more; 2 destroy it; 3 start it: return 0 when started; 4 stop it)
 * and 0, on "engineMainQ" (a few milliseconds at most; see the callback table), except a speaker's
 * stop and destroy when its group let it go during a read: those come on the reading thread, inside
 * ostrelAudioDeviceReadBuffer. Its audio moves through ostrelAudioDeviceReadBuffer and
 * ostrelAudioDeviceWriteBuffer. A group uses the device its "audio" "inputId" or "outputId" names
 * by its id; one registered with "isDefault" true is also the default of its direction (an id of 0,
 * and a file recording's microphone), called under its own id. */
typedef int (*OstrelAudioDeviceCallback)(uint16_t deviceId, uint16_t instanceId, int operation, int reserved);
/* The host's network device: called with the device id, an operation (0 start: return 0 when
 * started; 1 stop; 2 write the datagram in buffer; 3 read one datagram into buffer, waiting at most
 * timeoutMs: return its length, below 1 for none), the JSON text "{}", the buffer and its size, the
 * time-out and two zeros. It must be callable from several threads: start and stop come on
 * "engineMainQ", reads on the group's "appTransRdr" thread, writes on its "appTransWrt" thread; the
 * stop of an unregister comes on the thread that called ostrelNetworkDeviceUnregister. */
typedef int (*OstrelNetworkDeviceCallback)(uint16_t deviceId, int operation, const char* json, void* buffer,
                                           size_t size, int64_t timeoutMs, int64_t reserved1, int64_t reserved2);
/* The host's timer: called on "engineMainQ" three times per period, with (1, 1), (2, 0), (3, 1); it
 * holds every group meanwhile. */
typedef void (*OstrelHighResTimerCallback)(int phase, uint64_t value);

/* These need ostrelInitialize (-2), not ostrelStart. The descriptor needs "samplingRate" 8000 or
 * 16000, "channels" 1 or 2 and "direction" 1 (microphone) or 2 (speaker): the new device id, or -2. */
OSTREL_API int ostrelAudioDeviceRegister(const char* descriptorJson, OstrelAudioDeviceCallback callback);
/* 0, also for an id that is not registered. Once it has returned the device's callback is never
 * called again; the groups still using it go silent on it. Waits for the device's calls under way
 * on other threads for at most a second (none on "engineMainQ"); a call still in the host's code
 * then is left to return on its own. */
OSTREL_API int ostrelAudioDeviceUnregister(int deviceId);
/* Blocks until the device instance's speaker has mixed the next block: the samples delivered, -5
 * without such an instance, -1 for a null buffer or a count above INT32_MAX. 0 at once while the
 * speaker does not run, and 0 when it stops during the wait (nothing is written into buffer then).
 * Talkers and groups coming and going do not hold a read up. Several threads may read the same
 * instance at once: each gets a block of its own, and a stop wakes every one of them. The read does
 * not keep time (it answers once the block is mixed): the host paces its reads by its own clock.
 * Not from a callback on "engineMainQ", whose next task it waits for: -1 at once there, with an
 * error line. */
OSTREL_API int ostrelAudioDeviceReadBuffer(uint16_t deviceId, uint16_t instanceId, int16_t* buffer, size_t sampleCount);
/* Hands samples to the device instance's microphone: 0, or -1 when no buffer is free (the samples
 * are dropped), for null samples with a count above 0, or for a block of more than 65,536 samples
 * (taken whole by one task of "engineMainQ": a larger block is refused with an error line, at most
 * one every 10 s, the refusals in between silent; hand it over in pieces). A null block with a
 * count of 0 answers 0; so does a block for an id that is no microphone, which is dropped. */
OSTREL_API int ostrelAudioDeviceWriteBuffer(uint16_t deviceId, uint16_t instanceId, const int16_t* samples,
                                            size_t sampleCount);
/* The new device id, or -2 for an unreadable descriptor or one without a "name". Two devices may
 * share a name (matched without regard to case): a group's "appTransport" "id" takes the one with
 * the lowest id when the group joins. */
OSTREL_API int ostrelNetworkDeviceRegister(const char* descriptorJson, OstrelNetworkDeviceCallback callback);
/* Stops a started device (on the calling thread) and waits for its calls under way on other
 * threads for at most a second, none when called on "engineMainQ": a call still in the host's code
 * then is left to return on its own, and neither this nor ostrelShutdown nor
 * ostrelWin32LibraryDeinit waits for it (when it returns, even after those, the library does nothing
 * more with it). Once it returns the callback is never called again and the
 * device's groups are disconnected (whatever read is still in the host's code; a transmission under
 * way ends with onGroupTxEnded status -3, a later one fails with -3; a device registered again
 * under the name does not bring them back: they stay so until the host leaves and joins them), except for a start under
 * way that the host answers with 0 after that: its stop follows at once on the start's thread. A start under way that
 * the host answers with 0 is always followed by exactly one stop. May be called from any callback, the device's own
 * included. A second unregister of the id while the first runs returns 0 at once, while the first may still wait for a
 * write. Ids start again in each life: a late call with an id of an earlier life reaches the device that has that id
 * now. */
OSTREL_API int ostrelNetworkDeviceUnregister(int deviceId);
/* The engine's audio devices as {"list":[...]}, or "" before ostrelInitialize. */
OSTREL_API const char* ostrelGetAudioDevices(void);
/* Queues a new enumeration (needs ostrelStart); onEngineAudioDevicesRefreshed follows. 0 or -4. */
OSTREL_API int ostrelRefreshAudioDevices(void);
/* One {"name","friendlyName","description","family" (2 IPv4, 23 IPv6),"address","available",
 * "isLoopback","supportsMulticast","hardwareAddress" (empty)} per address of every interface, as
 * {"list":[...]}. Needs nothing. */
OSTREL_API const char* ostrelGetNetworkInterfaceDevices(void);
/* Always "". */
OSTREL_API const char* ostrelGetHardwareReport(void);
/* Platform changes as a JSON array of texts such as "OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"
 * (needs ostrelInitialize). The service reports need ostrelStart. All are queued: 0 or -4. */
OSTREL_API int ostrelPlatformNotifyChanges(const char* changesJson);
OSTREL_API int ostrelPlatformServiceDiscovered(const char* id, const char* serviceJson);
OSTREL_API int ostrelPlatformServiceRediscovered(const char* id, const char* serviceJson);
OSTREL_API int ostrelPlatformServiceUndiscovered(const char* id);
/* Needs ostrelStart (-5). One registration per process: -9 while one exists; interval 0 or a null
 * callback unregisters. 0, or -4 when it could not be queued (nothing is registered then). */
OSTREL_API int ostrelRegisterForHighResolutionTimerNative(uint32_t intervalMs, OstrelHighResTimerCallback callback);
/* Needs ostrelStart (-5); 0 also without a registration. The callback is not called once this
 * has returned. */
OSTREL_API int ostrelUnregisterFromHighResolutionTimerNative(void);

/* ---- Mission generation ----
 * A sample mission (the "Mission Control" group and groupCount audio groups, 0 to 5459, with ids,
 * addresses, ports, crypto passwords and, with a relay host, a relay server) derived from the
 * passphrase and a certificate with its key: the same inputs give the same groups. Needs
 * ostrelInitialize; runs on the request queue while the caller waits. "" on failure. Not from a
 * callback, whose thread the request queue may be waiting for ("" with an error line). */
OSTREL_API const char* ostrelGenerateMission(const char* passphrase, int groupCount, const char* quaystoneHost,
                                             const char* missionName);
/* The same bound to an element of a store file: by id, or the one tagged "-enginedefault". */
OSTREL_API const char* ostrelGenerateMissionUsingCertStore(const char* passphrase, int groupCount,
                                                           const char* quaystoneHost, const char* missionName,
                                                           const char* certStoreFileName, const char* certStorePassword,
                                                           const char* certStoreElementId);

/* ---- Certificate store and crypto mode ----
 * These run on the caller's thread and need neither ostrelInitialize nor ostrelStart. */

/* Opens the process's certificate store file with its password (null reads as empty): 0, or -4 when
 * it cannot be read or opened (the store is then empty). */
OSTREL_API int ostrelOpenCertStore(const char* fileName, const char* password);
/* A new empty store saved to the file at once (an existing file is replaced): 0 or -4. When only the
 * save fails the empty store stays open in memory. */
OSTREL_API int ostrelCreateCertStore(const char* fileName, const char* password);
/* Empties and closes the store; always 0. */
OSTREL_API int ostrelCloseCertStore(void);
/* Replaces the store with a store file image held in memory: 0 or -4 (the store is then empty). A
 * store set this way has no file: its "fileName" is "" and changes stay in memory until the next
 * open or create. */
OSTREL_API int ostrelSetCertStore(const uint8_t* image, size_t size, const char* password);
/* The store as JSON: "id", "fileName", "version", "flags", "certificates" (each "id",
 * "hasPrivateKey", "tags", "certificatePem") and "kvp". Without an open store every value is
 * empty or 0. */
OSTREL_API const char* ostrelGetCertStoreDescriptor(void);
/* The descriptor of another store file, which is only read; "" when it cannot be loaded. */
OSTREL_API const char* ostrelQueryCertStoreContents(const char* fileName, const char* password);
/* The certificate PEM of an entry; "" without a store or such an entry. */
OSTREL_API const char* ostrelGetCertStoreCertificatePem(const char* id);
/* Adds or replaces an entry and saves: 0 or -4. The key and the tags (separated by blanks, commas,
 * semicolons or tabs) may be null. */
OSTREL_API int ostrelSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                                const char* tags);
/* As above from a DER PKCS#12 bundle and its password. */
OSTREL_API int ostrelSetCertStoreCertificateP12(const char* id, const uint8_t* p12, size_t size,
                                                const char* p12Password, const char* tags);
OSTREL_API int ostrelDeleteCertStoreCertificate(const char* id);
/* Null or empty tags clear them. */
OSTREL_API int ostrelSetCertStoreCertificateTags(const char* id, const char* tags);
/* Copies entry sourceId of another store file into this store as id; null or empty tags take the
 * source entry's. 0 or -4 (this store unchanged). */
OSTREL_API int ostrelImportCertStoreElementFromCertStore(const char* id, const char* sourceId,
                                                         const char* sourceFileName, const char* sourcePassword,
                                                         const char* tags);
/* Loads the FIPS provider with the settings' "path", "debug", "curves" and "ciphers" ("enabled" is
 * not consulted): 0, -1 for unreadable settings, -4 when the provider does not load. One attempt
 * per process: every later call returns -4. Call it before any other crypto work starts. */
OSTREL_API int ostrelSetFipsCrypto(const char* fipsCryptoSettingsJson);
/* 1 while the FIPS provider is in force, else 0. */
OSTREL_API int ostrelIsCryptoFipsValidated(void);

/* ---- Encryption, signatures and recordings ----
 * These run on the caller's thread and need neither ostrelInitialize nor ostrelStart. */

/* AES-256-CBC with a key derived from a hex password ("AB:CD" forms are decoded pair by pair): the
 * output is a fresh 16-byte IV followed by the padded ciphertext. output must hold size + 32 bytes.
 * Returns the bytes written, or -4 (unusable password, null output or password, null input with
 * size > 0, size above INT_MAX - 32). */
OSTREL_API int ostrelEncrypt(const uint8_t* input, size_t size, uint8_t* output, const char* passwordHex);
/* The reverse; output must hold size bytes. Returns the plaintext length, or -4 (also for an input
 * under 32 bytes or one that does not decrypt). A wrong password is not always detected. */
OSTREL_API int ostrelDecrypt(const uint8_t* input, size_t size, uint8_t* output, const char* passwordHex);
/* Signs the bytes (SHA-256) with {"certificate","key"} (PEM texts or references): returns
 * {"certificate","signature"} with the certificate as PEM and the signature as upper-case hex, or
 * "". */
OSTREL_API const char* ostrelGenerateSignature(const uint8_t* data, size_t size, const char* securityCertificateJson);
/* 0 when the signature statement verifies over the bytes, -4 when not, -1 for an unreadable
 * statement or certificate. */
OSTREL_API int ostrelVerifySignature(const uint8_t* data, size_t size, const char* secureSignatureJson);
/* The description of the first certificate of a PEM text (or reference), or "". */
OSTREL_API const char* ostrelGetCertificateDescriptorFromPem(const char* pem);
/* A JSON array of the descriptions of every certificate of the text, or "" when there is none. */
OSTREL_API const char* ostrelGetArrayOfCertificateDescriptorsFromPem(const char* pem);
/* A recording's "file", "verified", "channels", "sampleCount", "meta", "certPem", "certDescriptor"
 * and "signature"; never "". */
OSTREL_API const char* ostrelGetRiffDescriptor(const char* fileName);
/* 0 when the recording's signature checks and its certificate is trusted; else -4. Trusted: issued
 * by (or one of) the CA certificates, every certificate of a store entry tagged "-ca" or
 * "-cadefault" and of the initialised engine's "security" "caCertificates"; or one of the pinned
 * identities, the first certificate alone of a store entry tagged "-enginedefault", of the
 * initialised engine's identity and timeline-signing texts as they read now, and the certificate
 * it signs with as ostrelInitialize read it (a chain in an identity's file anchors nothing, so
 * another certificate of the same issuer does not verify as that identity). Recordings of an
 * earlier signing pair answer -4 once the engine is initialised with another, unless that pair's
 * certificate or its issuer is trusted as above. Validity dates are not checked. */
OSTREL_API int ostrelVerifyRiff(const char* fileName);

#ifdef __cplusplus
}
#endif

#endif
