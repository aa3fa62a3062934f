// The transport impairment table: a test aid through which an outside tool degrades a running
// system's group traffic. A 5136-byte file, shared by every process that uses it, holds per-key
// loss and jitter values for the receive and transmit sides; groups look their values up for every
// packet with the key "group:" + group id. Each lookup reads the file afresh, so a tool writing it
// changes running processes at once. The system never writes an entry.
//
// Tools rewrite the file the ordinary way (truncate, then write), so it may be shorter than the
// table at any moment. It is therefore read with pread on a descriptor kept open rather than through
// a mapping (where a page past the end of the file raises SIGBUS): a short read counts as no
// impairment for that lookup.
//
// A thread that serves many groups at once (a receive poller's round) may hold an
// ImpairmentSnapshotScope: lookups on that thread then read the file once for the scope and answer
// from that copy, so a round of a thousand datagrams costs one read, not a thousand. A tool's
// change then takes effect from the next round.
//
// The file normally lies in the temporary directory, which other users can write: only a regular
// file owned by this user is mapped (see SharedFileMapping); anything else at the path is logged
// once and no impairment comes from the table.
#pragma once

#include "shared/platform/SharedFileMapping.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// File layout, all numbers little-endian.
struct ImpairmentTableHeader {
    uint32_t magic; // 0x5654494D (bytes 4D 49 54 56)
    uint32_t version; // 1
    uint32_t entryCount; // 64
    uint32_t reserved;
};

struct ImpairmentEntry {
    char name[48]; // NUL-padded; first byte 0: free; "*": applies to every key
    int32_t lossRx; // percent of packets to drop
    int32_t lossTx;
    int32_t jitterRx; // upper bound in ms of a random extra delay
    int32_t jitterTx;
    int32_t reservedRx; // never read
    int32_t reservedTx;
    uint8_t reserved[8];
};

static_assert(sizeof(ImpairmentTableHeader) == 16, "header layout is shared with outside tools");
static_assert(sizeof(ImpairmentEntry) == 80, "entry layout is shared with outside tools");

constexpr uint32_t kImpairmentTableMagic = 0x5654494D;
constexpr uint32_t kImpairmentTableVersion = 1;
constexpr uint32_t kImpairmentTableEntries = 64;
constexpr size_t kImpairmentNameLength = sizeof(ImpairmentEntry::name);
constexpr size_t kImpairmentTableSize =
    sizeof(ImpairmentTableHeader) + kImpairmentTableEntries * sizeof(ImpairmentEntry);
static_assert(kImpairmentTableSize == 5136, "the table file is exactly 5136 bytes");

enum ImpairmentKind { impairmentLoss = 0, impairmentJitter = 1 };

// VTQ_IMPAIR_PATH when set and not empty; otherwise the temporary directory followed by
// "/vtq-transport-impair"; when no temporary directory can be had, the bare name.
std::string getImpairmentTablePath();

// Lookups in the process-wide table at getImpairmentTablePath(), mapped by the first lookup.
// transmit selects the side; key is the entry name (null or empty finds no entry). The result is
// the largest of value, the named entry's value, the "*" entry's value and 0.
int32_t getLossImpairment(int32_t value, bool transmit, const char* key);
int32_t getJitterImpairment(int32_t value, bool transmit, const char* key);

// Loss and jitter of one side from a single read of the table, each as the lookups above give it:
// the receive path asks for both with every datagram.
struct ImpairmentValues {
    int32_t loss = 0;
    int32_t jitter = 0;
};
ImpairmentValues getImpairments(int32_t loss, int32_t jitter, bool transmit, const char* key);

// While one lives on a thread, lookups of the process-wide table on that thread read the file at
// most once (see above). Scopes nest; the outermost one decides when the copy is dropped.
class ImpairmentSnapshotScope {
public:
    ImpairmentSnapshotScope();
    ~ImpairmentSnapshotScope();
    ImpairmentSnapshotScope(const ImpairmentSnapshotScope&) = delete;
    ImpairmentSnapshotScope& operator=(const ImpairmentSnapshotScope&) = delete;
};

// One table file. The process-wide one is never destroyed, so its descriptor stays open until the
// process ends; lookups after the first successful opening take no lock and make one pread (none
// within a snapshot scope that has read it already).
class ImpairmentTable {
public:
    explicit ImpairmentTable(std::string path);
    ~ImpairmentTable() = default;

    ImpairmentTable(const ImpairmentTable&) = delete;
    ImpairmentTable& operator=(const ImpairmentTable&) = delete;

    int32_t getImpairment(int32_t value, bool transmit, const char* key, ImpairmentKind kind);
    ImpairmentValues getImpairments(int32_t loss, int32_t jitter, bool transmit, const char* key);

    // Opens the table when it is not open yet (creating, sizing and repairing the file). A failed
    // opening is tried again at the next lookup; a refused file (see SharedFileMapping) at most
    // once every refusalRetryMs, so lookups do not all queue on the mutex for system calls.
    bool openImpairmentTable();
    bool isMapped() const { return ready.load(std::memory_order_acquire); }

    static constexpr int64_t refusalRetryMs = 1000;
    const std::string& getPath() const { return path; }

private:
    bool mapImpairmentTable();
    // The whole table in one read; false for a short read (a tool rewriting the file).
    bool readTable(unsigned char* table);
    ImpairmentValues lookUp(const unsigned char* table, int32_t loss, int32_t jitter, bool transmit,
                            const char* key) const;

    const std::string path;
    std::mutex mapMutex;
    SharedFileMapping mapping; // written under mapMutex before ready is set
    std::atomic<bool> ready{false};
    std::atomic<int64_t> nextAttemptMs{0}; // monotonic; no attempt before it
    bool refusalLogged = false; // guarded by mapMutex
};
