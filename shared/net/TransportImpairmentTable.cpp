#include "shared/net/TransportImpairmentTable.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"
#include "shared/system/Environment.hpp"
#include "shared/system/FileUtils.hpp"
#include "shared/text/Clock.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

const char* const kTag = "TransportImpairment";
const char* const kFileName = "vtq-transport-impair";

// Values are read from a private copy of the file taken by one pread.
int32_t readImpairmentValue(const unsigned char* at)
{
    int32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

char readNameByte(const unsigned char* at)
{
    return static_cast<char>(*at);
}

const unsigned char* entryAt(const unsigned char* table, uint32_t index)
{
    return table + sizeof(ImpairmentTableHeader) + static_cast<size_t>(index) * sizeof(ImpairmentEntry);
}

// The name equals the key in its first 48 characters (the name field need not be terminated).
bool nameMatches(const unsigned char* entry, const char* key)
{
    for (size_t i = 0; i < kImpairmentNameLength; ++i) {
        const char c = readNameByte(entry + i);
        if (c != key[i]) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
    }
    return true;
}

const unsigned char* findImpairmentEntry(const unsigned char* table, const char* key)
{
    if (key == nullptr || key[0] == '\0') {
        return nullptr;
    }
    for (uint32_t i = 0; i < kImpairmentTableEntries; ++i) {
        const unsigned char* entry = entryAt(table, i);
        if (nameMatches(entry, key)) {
            return entry;
        }
    }
    return nullptr;
}

int32_t entryValue(const unsigned char* entry, bool transmit, ImpairmentKind kind)
{
    if (entry == nullptr) {
        return 0;
    }
    const size_t field = kind == impairmentJitter
                             ? (transmit ? offsetof(ImpairmentEntry, jitterTx) : offsetof(ImpairmentEntry, jitterRx))
                             : (transmit ? offsetof(ImpairmentEntry, lossTx) : offsetof(ImpairmentEntry, lossRx));
    return readImpairmentValue(entry + field);
}

// The copy of a table taken for the thread's snapshot scope.
struct ThreadSnapshot {
    int depth = 0;
    const ImpairmentTable* owner = nullptr; // null: nothing read in this scope yet
    bool complete = false; // the read gave the whole table
    bool anyEntry = false; // some entry is in use
    unsigned char table[kImpairmentTableSize];
};

thread_local std::unique_ptr<ThreadSnapshot> threadSnapshot;

bool hasAnyEntry(const unsigned char* table)
{
    for (uint32_t i = 0; i < kImpairmentTableEntries; ++i) {
        if (readNameByte(entryAt(table, i)) != '\0') {
            return true;
        }
    }
    return false;
}

ImpairmentTable& processTable()
{
    // Never destroyed: groups may still look values up while the process exits.
    static ImpairmentTable* const table = new ImpairmentTable(getImpairmentTablePath());
    return *table;
}

} // namespace

std::string getImpairmentTablePath()
{
    std::string path = Utils::getEnvString("VTQ_IMPAIR_PATH", "");
    if (!path.empty()) {
        return path;
    }
    const std::string temp = Utils::getTempDirectory();
    if (temp.empty()) {
        return kFileName;
    }
    return temp + "/" + kFileName;
}

ImpairmentSnapshotScope::ImpairmentSnapshotScope()
{
    if (!threadSnapshot) {
        threadSnapshot = std::make_unique<ThreadSnapshot>();
    }
    ++threadSnapshot->depth;
}

ImpairmentSnapshotScope::~ImpairmentSnapshotScope()
{
    if (--threadSnapshot->depth == 0) {
        threadSnapshot->owner = nullptr;
    }
}

ImpairmentTable::ImpairmentTable(std::string tablePath) : path(std::move(tablePath)) {}

bool ImpairmentTable::openImpairmentTable()
{
    if (isMapped()) {
        return true;
    }
    if (Utils::getMonotonicMs() < nextAttemptMs.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mapMutex);
    if (isMapped()) {
        return true;
    }
    return mapImpairmentTable();
}

bool ImpairmentTable::mapImpairmentTable()
{
    const SharedFileMapping::Status status = mapping.openFile(path, kImpairmentTableSize);
    if (status == SharedFileMapping::Status::refused) {
        // Nothing changes here until someone removes what stands at the path.
        nextAttemptMs.store(Utils::getMonotonicMs() + refusalRetryMs, std::memory_order_relaxed);
        // Someone else's file, a link or a special file sits at the path: use no impairment
        // rather than let another user steer our traffic or make us write through a link.
        if (!refusalLogged) {
            refusalLogged = true;
            getLogger()->w(kTag, "{%p} '%s' is not a regular file owned by this user; no transport impairment applied",
                           static_cast<void*>(this), path.c_str());
        }
        return false;
    }
    if (status != SharedFileMapping::Status::mapped) {
        return false;
    }

    unsigned char header[sizeof(ImpairmentTableHeader)] = {};
    const long got = mapping.readAt(0, header, sizeof(header));
    if (got != static_cast<long>(sizeof(header)) || Utils::readLittleEndian32(header + 0) != kImpairmentTableMagic
        || Utils::readLittleEndian32(header + 4) != kImpairmentTableVersion
        || Utils::readLittleEndian32(header + 8) != kImpairmentTableEntries) {
        unsigned char fresh[kImpairmentTableSize] = {};
        Utils::writeLittleEndian32(fresh + 0, kImpairmentTableMagic);
        Utils::writeLittleEndian32(fresh + 4, kImpairmentTableVersion);
        Utils::writeLittleEndian32(fresh + 8, kImpairmentTableEntries);
        // Bytes 12 onwards first, the header values last: a reader never sees a valid header over
        // old entries.
        mapping.writeAt(12, fresh + 12, kImpairmentTableSize - 12);
        mapping.writeAt(0, fresh, 12);
    }
    ready.store(true, std::memory_order_release);
    return true;
}

int32_t ImpairmentTable::getImpairment(int32_t value, bool transmit, const char* key, ImpairmentKind kind)
{
    const ImpairmentValues values =
        kind == impairmentJitter ? getImpairments(0, value, transmit, key) : getImpairments(value, 0, transmit, key);
    return kind == impairmentJitter ? values.jitter : values.loss;
}

bool ImpairmentTable::readTable(unsigned char* table)
{
    return mapping.readAt(0, table, kImpairmentTableSize) == static_cast<long>(kImpairmentTableSize);
}

ImpairmentValues ImpairmentTable::getImpairments(int32_t loss, int32_t jitter, bool transmit, const char* key)
{
    ImpairmentValues result;
    result.loss = loss > 0 ? loss : 0;
    result.jitter = jitter > 0 ? jitter : 0;
    if (!openImpairmentTable()) {
        return result;
    }
    ThreadSnapshot* const snapshot = threadSnapshot.get();
    if (snapshot != nullptr && snapshot->depth > 0) {
        if (snapshot->owner != this) {
            snapshot->owner = this;
            snapshot->complete = readTable(snapshot->table);
            snapshot->anyEntry = snapshot->complete && hasAnyEntry(snapshot->table);
        }
        // An empty table, the usual case, answers without a search.
        if (!snapshot->complete || !snapshot->anyEntry) {
            return result;
        }
        return lookUp(snapshot->table, result.loss, result.jitter, transmit, key);
    }
    // One read of the whole table: a file cut short by a tool rewriting it gives a short read,
    // which counts as no impairment for this lookup.
    unsigned char table[kImpairmentTableSize];
    if (!readTable(table)) {
        return result;
    }
    return lookUp(table, result.loss, result.jitter, transmit, key);
}

ImpairmentValues ImpairmentTable::lookUp(const unsigned char* table, int32_t loss, int32_t jitter, bool transmit,
                                         const char* key) const
{
    ImpairmentValues result;
    const unsigned char* named = findImpairmentEntry(table, key);
    const unsigned char* wildcard = findImpairmentEntry(table, "*");
    result.loss =
        std::max({loss, entryValue(named, transmit, impairmentLoss), entryValue(wildcard, transmit, impairmentLoss)});
    result.jitter = std::max(
        {jitter, entryValue(named, transmit, impairmentJitter), entryValue(wildcard, transmit, impairmentJitter)});
    return result;
}

int32_t getLossImpairment(int32_t value, bool transmit, const char* key)
{
    return processTable().getImpairment(value, transmit, key, impairmentLoss);
}

int32_t getJitterImpairment(int32_t value, bool transmit, const char* key)
{
    return processTable().getImpairment(value, transmit, key, impairmentJitter);
}

ImpairmentValues getImpairments(int32_t loss, int32_t jitter, bool transmit, const char* key)
{
    return processTable().getImpairments(loss, jitter, transmit, key);
}
