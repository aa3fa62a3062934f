#include "shared/net/TransportImpairmentTable.hpp"

#include "shared/system/Environment.hpp"
#include "shared/system/FileUtils.hpp"
#include "shared/logging/Logger.hpp"

#include <cstring>

namespace {

const char* const kTag = "TransportImpairment";
const char* const kFileName = "vtq-transport-impair";

// Outside tools write the file at any time: every shared value is read with one atomic load.
int32_t readImpairmentValue(const unsigned char* at)
{
    return __atomic_load_n(reinterpret_cast<const int32_t*>(at), __ATOMIC_RELAXED);
}

char readNameByte(const unsigned char* at)
{
    return static_cast<char>(__atomic_load_n(at, __ATOMIC_RELAXED));
}

uint32_t readLe32(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8)
           | (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

void writeLe32(unsigned char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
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

ImpairmentTable& processTable()
{
    // Never destroyed: groups may still look values up while the process exits.
    static ImpairmentTable* const table = new ImpairmentTable(getImpairmentTablePath());
    return *table;
}

}  // namespace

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

ImpairmentTable::ImpairmentTable(std::string tablePath) : path(std::move(tablePath)) {}

bool ImpairmentTable::openImpairmentTable()
{
    if (isMapped()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mapMutex);
    if (isMapped()) {
        return true;
    }
    return mapImpairmentTable();
}

bool ImpairmentTable::mapImpairmentTable()
{
    const SharedFileMapping::Status status = mapping.map(path, kImpairmentTableSize);
    if (status == SharedFileMapping::Status::refused) {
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

    unsigned char* table = mapping.data();
    if (readLe32(table + 0) != kImpairmentTableMagic || readLe32(table + 4) != kImpairmentTableVersion
        || readLe32(table + 8) != kImpairmentTableEntries) {
        std::memset(table + 12, 0, kImpairmentTableSize - 12);
        writeLe32(table + 0, kImpairmentTableMagic);
        writeLe32(table + 4, kImpairmentTableVersion);
        writeLe32(table + 8, kImpairmentTableEntries);
    }
    view.store(table, std::memory_order_release);
    return true;
}

int32_t ImpairmentTable::getImpairment(int32_t value, bool transmit, const char* key, ImpairmentKind kind)
{
    int32_t result = value > 0 ? value : 0;
    if (!openImpairmentTable()) {
        return result;
    }
    const unsigned char* table = view.load(std::memory_order_acquire);
    const int32_t named = entryValue(findImpairmentEntry(table, key), transmit, kind);
    const int32_t wildcard = entryValue(findImpairmentEntry(table, "*"), transmit, kind);
    if (named > result) {
        result = named;
    }
    if (wildcard > result) {
        result = wildcard;
    }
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
