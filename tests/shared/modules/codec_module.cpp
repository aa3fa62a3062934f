// A codec module with every entry of the table, for the engine's tests. Its "codec" is trivial:
// the encoder turns each pushed sample into one byte (the sample / 256), the decoder each byte
// back into one sample (the byte x 256). The configuration text chooses what it answers:
//   "fail-init"          initializeModule fails
//   "no-descriptor"      getModuleDescriptor returns null
//   "bad-descriptor"     it returns text that is not JSON
//   "no-create"          the table has no create entry
//   "no-ts"              the descriptor gives no rtpTsMultiplier
//   "decode=N"           decode answers N whatever it wrote
//   "encode=N"           encode answers N
//   "pt=N"               the descriptor's payload type (default 96)
// Variants built with CODEC_MODULE_OMIT=offset leave that entry of the table empty.
// Every call is logged through the host at level 2 (debug), the configuration at 3 and 7.
#include "HostRecord.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TestModuleHost host;
unsigned char* tableArea = nullptr;
std::string configuration;
std::string descriptorText;

bool has(const char* word)
{
    return configuration.find(word) != std::string::npos;
}

long long number(const char* key, long long fallback)
{
    const size_t at = configuration.find(key);
    return at == std::string::npos ? fallback : atoll(configuration.c_str() + at + strlen(key));
}

struct Instance {
    bool encoder = false;
    std::vector<short> pending;
    unsigned framingMs = 0;
};

int initializeModule(const char* json)
{
    configuration = json == nullptr ? "<null>" : json;
    host.log(3, "CodecModule", "configuration %s", configuration.c_str());
    host.log(7, "CodecModule", "level seven");
    if (has("no-create"))
        memset(tableArea + 28, 0, sizeof(void*));
    return has("fail-init") ? 1 : 0;
}

void shutDown()
{
    host.log(2, "CodecModule", "shutDown");
}

const char* getModuleDescriptor()
{
    if (has("no-descriptor"))
        return nullptr;
    if (has("bad-descriptor"))
        return "{not json";
    descriptorText =
        "{\"rtpPayloadType\":" + std::to_string(number("pt=", 96)) + ",\"samplingRate\":16000,\"channels\":2";
    if (!has("no-ts"))
        descriptorText += ",\"rtpTsMultiplier\":16";
    descriptorText += "}";
    return descriptorText.c_str();
}

intptr_t createInstance(const char* json)
{
    Instance* instance = new Instance;
    instance->encoder = json != nullptr && strstr(json, "encoder") != nullptr;
    host.log(2, "CodecModule", "create %s", instance->encoder ? "encoder" : "decoder");
    return reinterpret_cast<intptr_t>(instance);
}

void destroyInstance(intptr_t handle)
{
    Instance* instance = reinterpret_cast<Instance*>(handle);
    host.log(2, "CodecModule", "destroy %s", instance->encoder ? "encoder" : "decoder");
    delete instance;
}

int startInstance(intptr_t handle)
{
    host.log(2, "CodecModule", "start %s", reinterpret_cast<Instance*>(handle)->encoder ? "encoder" : "decoder");
    return 0;
}

void resetInstance(intptr_t handle)
{
    reinterpret_cast<Instance*>(handle)->pending.clear();
}

void setFraming(intptr_t handle, uint16_t ms)
{
    reinterpret_cast<Instance*>(handle)->framingMs = ms;
    host.log(2, "CodecModule", "framing %u", static_cast<unsigned>(ms));
}

void pushSamples(intptr_t handle, const int16_t* samples, size_t count, int voiceState)
{
    (void)voiceState;
    Instance* instance = reinterpret_cast<Instance*>(handle);
    instance->pending.insert(instance->pending.end(), samples, samples + count);
}

int64_t encode(intptr_t handle, unsigned char* destination, size_t* samplesOut)
{
    Instance* instance = reinterpret_cast<Instance*>(handle);
    const size_t n = instance->pending.size() < 160 ? instance->pending.size() : 160;
    for (size_t i = 0; i < n; ++i)
        destination[i] = static_cast<unsigned char>(instance->pending[i] / 256);
    instance->pending.erase(instance->pending.begin(), instance->pending.begin() + static_cast<long>(n));
    *samplesOut = n;
    return number("encode=", static_cast<long long>(n));
}

int64_t decode(intptr_t handle, const unsigned char* payload, size_t length, int16_t* pcm, size_t capacity)
{
    (void)handle;
    const size_t n = length < capacity ? length : capacity;
    for (size_t i = 0; i < n; ++i)
        pcm[i] = static_cast<int16_t>(payload[i] * 256);
    return number("decode=", static_cast<long long>(n));
}

void put(unsigned char* table, size_t offset, void* function)
{
#ifdef CODEC_MODULE_OMIT
    // A variant of the module built without one entry.
    if (offset == CODEC_MODULE_OMIT)
        return;
#endif
    memcpy(table + offset, &function, sizeof function);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int64_t OstrelLM_XVT(TestModuleHost* hostRecord, unsigned char* table,
                                                                       uint32_t size)
{
    if (hostRecord == nullptr || hostRecord->size != 12 || table == nullptr || size < 512)
        return 2;
    host = *hostRecord;
    tableArea = table;
    memset(table, 0, size);
    // Offsets 4 + 8k, deliberately unaligned.
    put(table, 4, reinterpret_cast<void*>(&initializeModule));
    put(table, 12, reinterpret_cast<void*>(&shutDown));
    put(table, 20, reinterpret_cast<void*>(&getModuleDescriptor));
    put(table, 28, reinterpret_cast<void*>(&createInstance));
    put(table, 36, reinterpret_cast<void*>(&destroyInstance));
    put(table, 52, reinterpret_cast<void*>(&startInstance));
    put(table, 84, reinterpret_cast<void*>(&resetInstance));
    put(table, 92, reinterpret_cast<void*>(&setFraming));
    put(table, 100, reinterpret_cast<void*>(&pushSamples));
    put(table, 108, reinterpret_cast<void*>(&encode));
    put(table, 116, reinterpret_cast<void*>(&decode));
    return 0;
}
