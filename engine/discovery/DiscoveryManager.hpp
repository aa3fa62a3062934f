// Finds talk groups, gateways and platform services on the local network, tells the engine what
// it found (IDiscoveryListener) and announces the engine's own groups to other nodes over SAP/SDP.
//
// The engine makes one manager at initialisation and gives it its main queue ("engineMainQ"),
// its packet allocator, itself as listener, the multicast rejoin interval, its node id and tool
// text; it configures and starts it with the engine, calls performHousekeeping from its own
// housekeeping and stops it with the engine. Every datagram, connection event, platform-service
// call and housekeeping pass is handled on the engine queue; the connections' reader threads only
// copy the datagram into the manager's bounded receive pool and post a task.
//
// Tables (services, assets, advertised groups, discovered groups) change only under the process's
// discovery lock (DiscoveryState), which is also held around every listener call. What peers make
// the tables keep is bounded: each table by maxTableRows, every id, address or location a peer
// picks by its own limit (refused past it, never cut), and the assets, whose groups a device
// writes, also by maxAssetJsonBytes a row and maxAssetBytes in all. A refusal is said in a
// throttled line with a count.
//
// Devices are interrogated for their talk groups: Mirolan devices announced over SSDP or reported
// by the host, and Trellisware radios reported by the host. Each interrogation fetches its texts
// with UrlRetrievers (at most maxRetrievalsInFlight at once, process-wide). What a device answers
// is read on its fetch's own thread, one description at a time in the process, cut to the room of
// the assets table before any group is built, and taken into the tables of the manager running then
// a slice of rows at a time under the lock: a description costs the engine queue no task, and
// waits for it in none.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/discovery/DiscoveryDatagrams.hpp"
#include "engine/discovery/IDiscoveryListener.hpp"
#include "engine/transport/IPacketReceiver.hpp"
#include "shared/config/DiscoveryConfiguration.hpp"
#include "shared/config/OstrelDiscoveredGroup.hpp"
#include "shared/config/PlatformDiscoveredService.hpp"
#include "shared/descriptors/TalkgroupAsset.hpp"
#include "shared/logging/KeyedLogThrottle.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/packets/IPooledPacket.hpp"

class DiscoveryState;
class IDatagramSocketConnection;
class TaskExecutor;
class UrlRetriever;

class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver {
public:
    // Rows of a table that other nodes' datagrams or devices grow (discovered groups, assets,
    // services). A new row beyond it is refused with a throttled warning. Of one description, at
    // most this many talk groups are looked at; the rest are refused unbuilt.
    static constexpr std::size_t maxTableRows = 4096;
    // An id or address a peer picks that a row keeps: an SSDP device id, a device's id in its
    // description, a talk group's id, a SAP group's id and addresses. Over it the row is refused.
    static constexpr std::size_t maxPeerFieldBytes = DiscoveryDatagrams::SsdpNotify::maxDeviceIdLength;
    // An SSDP device's location.
    static constexpr std::size_t maxLocationBytes = DiscoveryDatagrams::SsdpNotify::maxLocationLength;
    // The JSON of one asset's group, as written for the engine: a group over it is refused. A group
    // with every key at its default writes some 2.3 KB; this leaves room for relay servers,
    // certificates and keys written in.
    static constexpr std::size_t maxAssetJsonBytes = 64 * 1024;
    // The bytes of text all assets keep together (ids, group JSON, device names); a new asset past
    // it is refused as in a full table. A full table of groups with every key at its default takes
    // some 9.4 MB.
    static constexpr std::size_t maxAssetBytes = 16 * 1024 * 1024;
    // Rows of a description taken into the table at one hold of the discovery lock, which the engine
    // queue may be waiting for.
    static constexpr std::size_t assetsPerSlice = 256;
    // Received datagrams held at once (queued on the engine queue or being parsed): a flood is
    // dropped at the socket instead of growing the engine queue.
    static constexpr std::uint64_t maxReceiveBuffers = 512;
    // Device fetches under way at once, each a thread: over it an SSDP NOTIFY is dropped before
    // its device is recorded (a later one retries) and a host's report is logged and ignored.
    static constexpr std::size_t maxRetrievalsInFlight = 16;
    // Devices whose per-asset lines are throttled each on their own; beyond it they share one.
    static constexpr std::size_t maxThrottledDevices = 32;
    // The device named for Trellisware assets: their configuration does not say which radio sent it.
    static constexpr const char* trelliswareDevice = "trellisware";
    // Service types interrogated, as the host and the SSDP reader name them.
    static constexpr const char* mirolanServiceType = "_vtqmirolancore._tcp";
    // Size bound of one SAP/SDP datagram sent: groups due in one pass are spread over as many
    // datagrams as they need, each complete with its own trailer and digest.
    static constexpr std::size_t maxSapDatagramBytes = 1400;
    // Offset of the announcement text in a SAP datagram: 9 header bytes and the payload type.
    static constexpr std::size_t sapTextOffset = 38;
    static constexpr const char* sapPayloadType = "application/vnd.vellumar.tpk";
    // The service type the host is asked to look for when Trellisware discovery is on.
    static constexpr const char* trelliswareServiceType = "_cheetahs._tcp";
    // Digested ahead of every announcement's lines, so that a node accepts only announcements of
    // this system's nodes. The same on every node; part of the wire format, not a secret.
    static const char* const sapDigestSeed;

    // Connection contexts: which parser a connection's datagrams go to.
    enum Context : std::uint64_t { contextSsdp = 1, contextSap = 2, contextCistech = 3 };

    explicit DiscoveryManager(DiscoveryState& state);

    // Set-up by the engine, before configure.
    void setExecutor(TaskExecutor* queue);
    void setPacketAllocator(IPooledPacket::IAllocator* allocator);
    // How a stop hands its connections over (the engine's releaseDatagramConnection): each closes
    // within the stop's bound on the caller's queue and finishes off it, the manager kept alive by
    // the reference given with it until then. Null (the default): each stops in place.
    using ConnectionCloser = std::function<void(IDatagramSocketConnection*, RefPtr<ReferenceCountedObject>)>;
    void setConnectionCloser(ConnectionCloser closer);
    // Also at clean-up, with null: what interrogations still in flight read afterwards reaches no
    // listener, since a completion may come after the listener has gone.
    void setListener(IDiscoveryListener* listener);
    void setMulticastRejoinSecs(int32_t seconds);
    void setNodeId(const std::string& id);
    void setTool(const std::string& text);

    // Keeps a copy of the configuration and checks that every enabled mechanism has what it needs;
    // false, with the reason logged, when one does not (the copy stays).
    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    bool configure(const ConfigurationObjects::DiscoveryConfiguration& configuration)
    {
        return configure(&configuration);
    }
    // Opens the connections of the enabled mechanisms; a connection that does not start closes
    // what was opened and gives false.
    bool start();
    // Closes every connection and empties the tables, reporting assets and discovered groups as
    // undiscovered. Always true; harmless twice.
    bool stop();
    // Ages the tables and sends the SAP announcements that fell due.
    void performHousekeeping();
    // The same at a given monotonic time (tests).
    void performHousekeeping(int64_t nowMs);

    // The engine's own groups to announce; an id is listed once, with the schedule of the
    // configuration stored when it was added.
    void advertiseGroup(const std::string& id, int32_t type, const std::string& rxAddress, int32_t rxPort,
                        const std::string& txAddress, int32_t txPort);
    void unadvertiseGroup(const std::string& id);
    bool isAdvertising(const std::string& id) const;

    // Gateway descriptions read and taken here and now, as an interrogation's thread does with
    // what it fetched (which then goes to the manager running, this or another); device is the
    // service id of the Mirolan device interrogated. Not for the engine queue: a description of
    // megabytes takes seconds to read.
    void processMirolanConfiguration(const std::string& configuration, const std::string& device);
    void processTrelliswareConfiguration(const std::string& radioConfiguration,
                                         const std::string& gatewayConfiguration);

    // Services the host's platform found (a PlatformDiscoveredService JSON each): Mirolan devices
    // and Trellisware radios are interrogated. Ignored while not started.
    void platformServiceDiscovered(const std::string& id, const std::string& json);
    void platformServiceRediscovered(const std::string& id, const std::string& json);
    // Removes the assets the service hosts; its row, if SSDP made one, ages out.
    void platformServiceUndiscovered(const std::string& id);

    // One SSDP NOTIFY or Cistech gv1 datagram with the socket address of its sender as the
    // connection stores it (128 bytes, IPv4 address at bytes 4 to 7).
    void processSsdpPacket(const unsigned char* bytes, std::size_t length, const unsigned char* sender,
                           std::size_t senderLength);
    void processSsdpPacket(ReferencedBuffer* buffer);
    void processCistechPacket(const unsigned char* bytes, std::size_t length, const unsigned char* sender,
                              std::size_t senderLength);
    void processCistechPacket(ReferencedBuffer* buffer);

    // The end of one fetch of an interrogation (maskValue 1 Mirolan, 2 Trellisware radio, 4
    // Trellisware voice gateway), on the retriever's thread; needs no manager.
    static void onRetrievalComplete(UrlRetriever* retriever, unsigned maskValue);

    // One SAP/SDP datagram, exactly these bytes. False when it was refused (logged, throttled).
    bool processSapPacket(const unsigned char* bytes, std::size_t length);
    bool processSapPacket(ReferencedBuffer* buffer);

    // Half the interval plus a random part of the other half; 1 for an interval of 1 or 2.
    static int64_t randomizedAdvertisingInterval(int64_t intervalMs);

    // IPacketReceiver, on the connections' threads.
    void onPacketReceiverConnected(std::uint64_t context) override;
    void onPacketReceiverConnectFailed(std::uint64_t context) override;
    void onPacketReceiverDisconnected(std::uint64_t context) override;
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t context, const unsigned char* bytes,
                                                               std::size_t length) override;

    bool isRunning() const { return started; }
    std::string nodeId() const;
    std::string tool() const;
    int32_t multicastRejoinSecs() const { return rejoinSecs; }
    std::size_t discoveredGroupCount() const;
    std::size_t assetCount() const;
    // The bytes of text the assets keep (counted against maxAssetBytes).
    std::size_t assetBytes() const;
    std::size_t serviceCount() const;
    bool hasService(const std::string& id) const;
    // The service's deadline, or -1 when there is no such row.
    int64_t serviceDeadline(const std::string& id) const;
    // Inserts an asset row as the interrogating mechanisms do; for tests of ageing and stop.
    void addAssetForTesting(const std::string& key, const ConfigurationObjects::TalkgroupAsset& asset,
                            uint64_t deadline, const std::string& serviceId);
    void addServiceForTesting(const std::string& id, int64_t deadline);
    // Announcements go to this connection instead of one opened by start (benchmarks).
    void setSapConnectionForTesting(std::unique_ptr<IDatagramSocketConnection> connection);

protected:
    ~DiscoveryManager() override;

    // One interrogated service, shared by its fetches; deleted once its outcome is known.
    struct InterrogationContext {
        DiscoveryState* state = nullptr;
        std::string device; // the service id, by which its lines are throttled
        std::string firstBody; // Mirolan configuration or Trellisware radio configuration
        std::string secondBody; // Trellisware voice gateway configuration
        unsigned completionMask = 0;
        bool failed = false;
    };

private:
    struct ServiceRow {
        int64_t deadline = 0;
        ConfigurationObjects::PlatformDiscoveredService service;
    };
    // Keyed by its group's id. The group itself is kept as the JSON the engine is given, once.
    struct AssetRow {
        uint64_t deadline = 0; // all bits set: never by age
        std::string assetId;
        std::string json;
        std::string serviceId;
        std::string device; // the device that reported it first
    };
    // A description's talk groups on their way into the assets table.
    struct Intake {
        struct Chosen {
            std::size_t index;
            bool isNew; // its key was not in the table when it was chosen
        };
        struct Ready {
            std::string key;
            std::string assetId;
            std::string json;
            bool isNew;
        };
        std::vector<Chosen> chosen;
        std::vector<Ready> ready;
        std::size_t byteRoom = 0; // for the new rows, when chosen
        std::size_t listed = 0;
        std::size_t taken = 0;
        std::size_t overRoom = 0;
        std::size_t idTooLong = 0;
        std::size_t groupTooLong = 0;
    };
    struct AdvertisedGroup {
        int64_t lastOtherSapMs = 0;
        int64_t lastSapMs = 0;
        int64_t sapIntervalMs = 0;
        int64_t nextSapMs = 0;
        int64_t lastSsdpMs = 0;
        int64_t ssdpIntervalMs = 0;
        int64_t nextSsdpMs = 0;
        int32_t type = 0;
        std::string rxAddress;
        int32_t rxPort = 0;
        std::string txAddress;
        int32_t txPort = 0;
    };
    struct DiscoveredRow {
        int64_t deadline = 0;
        ConfigurationObjects::OstrelDiscoveredGroup group;
        std::string json;
    };
    struct ReceivedGroup {
        int32_t type = 0;
        std::string id;
        std::string rxAddress;
        int32_t rxPort = 0;
        std::string txAddress;
        int32_t txPort = 0;
        bool tooLong = false; // an id or address over maxPeerFieldBytes: refused, never cut
    };
    // Orders ids ignoring ASCII case first, so that the ids equal to a received (upper-cased) one
    // are neighbours; ids that differ only in case stay distinct rows.
    struct CaseFoldedLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    // Warnings a sender can trigger: each kind is written at most once per throttle period, with
    // the count of those held back since.
    enum Warning : std::size_t {
        warnSapTooSmall,
        warnSapVersion,
        warnSapAddressType,
        warnSapReserved,
        warnSapMessageType,
        warnSapEncrypted,
        warnSapCompressed,
        warnSapAuthLength,
        warnSapHash,
        warnSapSizeCheck,
        warnSapPayloadType,
        warnSapUnderstood,
        warnSapExtraTokens,
        warnSapDigest,
        warnSapFieldTooLong,
        warnTableFull,
        warnEmptyPacket,
        noteSsdpForeignLocation,
        warnSsdpFieldTooLong,
        warnRetrievalBound,
        noteCistechSignature,
        noteCistechFieldTooLong,
        errorCistechNoSender,
        errorCistechSender,
        noteCistechRediscovered,
        warningKinds
    };
    struct Throttle {
        int64_t lastMs = 0;
        bool written = false;
        uint64_t heldBack = 0;
    };
    // Lines written once per asset, or once per fetch of a device's configuration: a device that
    // lists thousands of assets, or thousands of devices serving junk, are throttled per device.
    enum DeviceLine : std::size_t {
        lineAssetRemovedWithService,
        lineAssetDisappeared,
        lineServiceDisappeared,
        lineMirolanUnparsed,
        lineDescriptionCut,
        deviceLineKinds
    };

    bool openConnection(std::unique_ptr<IDatagramSocketConnection>& slot, const char* name, std::uint64_t context,
                        bool setRejoin, const std::string& interfaceName, const std::string& rxAddress, int rxPort,
                        const std::string* txAddress, int txPort, const char* failureMessage);
    void closeConnections();
    void postConnectionEvent(const char* taskName, int level, const char* text);
    void handlePacket(std::uint64_t context, ReferencedBuffer* buffer);
    void removeAssetsOfService(const std::string& serviceId);
    void scheduleAdverts(int64_t now, std::vector<std::string>& sapLines);
    void sendSapAdverts(const std::vector<std::string>& groupLines, const std::string& node,
                        const std::string& toolText);
    bool sendSapDatagram(const std::vector<const std::string*>& lines, const std::string& node,
                         const std::string& toolText);
    void parseGroupLine(const char* text, std::size_t length, ReceivedGroup& group);
    void acceptGroups(const std::vector<ReceivedGroup>& groups);
    // False when the throttle holds this one back; otherwise *heldBack is how many were.
    bool throttle(Warning kind, uint64_t* heldBack);
    bool refuse(Warning kind, const char* text);
    // A line a sender can trigger, at the given level, throttled like the warnings.
    void logThrottled(Warning kind, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // A line about a device, its assets or its services at the given level, throttled per device
    // and kind. Discovery lock held.
    void logForDevice(DeviceLine kind, int level, const std::string& device, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    void applySsdpNotify(const DiscoveryDatagrams::SsdpNotify& notify);
    void interrogateMirolan(InterrogationContext* context,
                            const ConfigurationObjects::PlatformDiscoveredService& service);
    void interrogateTrellisware(InterrogationContext* context,
                                const ConfigurationObjects::PlatformDiscoveredService& service);
    // Starts one fetch of an interrogation; one that cannot start counts as a failed fetch.
    void startRetrieval(InterrogationContext* context, UrlRetriever* retriever, unsigned maskValue);
    // Records one fetch's end, lock held; true when the interrogation succeeded as a whole, its
    // context then the caller's to read and delete. A Trellisware body waits in the context for the
    // other; a Mirolan body is read where the fetch holds it.
    static bool finishRetrieval(InterrogationContext* context, unsigned maskValue, bool succeeded, const char* text,
                                std::size_t length);

    // The road of a description (DiscoveryManagerDescriptions.cpp), on the thread that has it,
    // without the lock. target: the manager to take it, or null for the one running; fetch: the
    // retrieval it came with, whose stop cuts the work short (null: none).
    static void takeMirolanDescription(DiscoveryState& state, const char* text, const std::string& device,
                                       DiscoveryManager* target, const UrlRetriever* fetch);
    static void takeTrelliswareDescription(DiscoveryState& state, const char* radioText, const char* gatewayText,
                                           DiscoveryManager* target, const UrlRetriever* fetch);
    static void takeTalkgroups(DiscoveryState& state, const ConfigurationObjects::TalkgroupList& list,
                               const std::string& device, bool hostedByDevice, DiscoveryManager* target,
                               const UrlRetriever* fetch);
    // Outside the lock: the chosen talk groups built and written, those over a limit counted.
    // False when one cannot be read as a group (the description is refused whole) or the fetch
    // was stopped.
    static bool buildChosen(DiscoveryState& state, const ConfigurationObjects::TalkgroupList& list, Intake& intake,
                            const UrlRetriever* fetch);
    // Lock held: the manager to take a description, or null.
    static DiscoveryManager* taker(DiscoveryState& state, DiscoveryManager* target);
    // Lock held: which talk groups have room (their key in the table already, or a new row and
    // bytes for it), at most maxTableRows of them; the rest are counted.
    void chooseRoom(const ConfigurationObjects::TalkgroupList& list, Intake& intake) const;
    // Lock held: rows [first, end) of intake.ready added or refreshed and reported.
    void acceptReady(Intake& intake, std::size_t first, std::size_t end, bool hostedByDevice);
    void logDescriptionCut(const std::string& device, const Intake& intake);

    // Lock held. The bytes a row counts against maxAssetBytes, and whether a new one of them fits.
    static std::size_t bytesOf(const std::string& key, const AssetRow& row);
    bool roomForNewAsset(std::size_t bytes) const;
    // Lock held: the row erased and its bytes given back.
    void eraseAsset(std::map<std::string, AssetRow>::iterator row);
    void reportAsset(const std::string& key, const AssetRow& row, bool known, const std::string& device);

    DiscoveryState& state;
    std::atomic<TaskExecutor*> executor{nullptr};
    ConnectionCloser connectionCloser;
    BufferPool receivePool;
    IPooledPacket::IAllocator* packetAllocator = nullptr;
    IDiscoveryListener* listener = nullptr;
    ConfigurationObjects::DiscoveryConfiguration configuration; // engine queue
    std::atomic<bool> started{false};
    bool trelliswareRequested = false; // the platform was asked to look for radios
    std::unique_ptr<IDatagramSocketConnection> ssdpConnection;
    std::unique_ptr<IDatagramSocketConnection> sapConnection;
    std::unique_ptr<IDatagramSocketConnection> cistechConnection;
    std::atomic<int32_t> rejoinSecs{10};
    std::unique_ptr<IDatagramSocketConnection> mirolanMulticastConnection;
    std::unique_ptr<IDatagramSocketConnection> mirolanBroadcastConnection;
    // All guarded by the discovery lock.
    std::map<std::string, AssetRow> assets;
    std::size_t assetTextBytes = 0; // bytesOf every row
    std::string toolText;
    std::string node;
    std::map<std::string, AdvertisedGroup, CaseFoldedLess> advertised;
    std::map<std::string, DiscoveredRow> discovered;
    std::map<std::string, ServiceRow> services;
    std::array<Throttle, warningKinds> throttles{};
    LogThrottle groupGoneLines; // discovery lock
    std::array<KeyedLogThrottle, deviceLineKinds> deviceLines{
        KeyedLogThrottle(LogThrottle::defaultIntervalMs, maxThrottledDevices),
        KeyedLogThrottle(LogThrottle::defaultIntervalMs, maxThrottledDevices),
        KeyedLogThrottle(LogThrottle::defaultIntervalMs, maxThrottledDevices),
        KeyedLogThrottle(LogThrottle::defaultIntervalMs, maxThrottledDevices),
        KeyedLogThrottle(LogThrottle::defaultIntervalMs, maxThrottledDevices)}; // discovery lock
};
