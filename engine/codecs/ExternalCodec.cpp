/*
 * Forwards encoder and decoder calls to an instance that lives inside a loaded module, reaching
 * each operation through an entry looked up by offset at the time of the call. start() creates the
 * instance and keeps its handle; stop() destroys it and sets the handle back to 0, the value that
 * stands for no instance throughout. Between the two, samples and payloads pass straight to the
 * module, and the lengths it returns are compared with the caller's capacity. The helpers in the
 * unnamed namespace hold what both classes share: creation, destruction, reset, the format
 * fallback and the limit on error logging.
 */
#include "engine/codecs/ExternalCodec.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/text/Clock.hpp"

namespace {

// Shortest gap between two error lines from the same codec, in milliseconds.
constexpr std::int64_t errorIntervalMs = 10000;

// One line per codec per interval: a module gone wrong answers wrongly for every packet.
bool errorDue(std::int64_t& lastErrorMs)
{
    // Monotonic time, so setting the system clock neither silences the log nor floods it.
    const std::int64_t now = Utils::getMonotonicMs();
    // A negative lastErrorMs means nothing was logged yet, so the first error is due at once.
    // After a line at 5000, an error at 14999 is suppressed (9999 elapsed) and one at 15000 is
    // logged.
    if (lastErrorMs >= 0 && now - lastErrorMs < errorIntervalMs)
        return false;
    // Stored only when a line is due. Updating it for suppressed errors too would keep pushing the
    // interval forward, and a steady stream of errors would be logged just once.
    lastErrorMs = now;
    return true;
}

// Creates an instance of the module; 0 when it cannot, or when it could not be destroyed again.
ExternalCodecModule::Handle createInstance(ExternalCodecModule* module, const char* json)
{
    if (module == nullptr)
        return 0;
    const auto create = module->entry<ExternalCodecModule::CreateFn>(ExternalCodecModule::offCreate);
    const auto destroy = module->entry<ExternalCodecModule::DestroyFn>(ExternalCodecModule::offDestroy);
    // Both entries are checked before create runs, so no instance comes into being that stop()
    // could not release.
    if (create == nullptr || destroy == nullptr)
        return 0;
    return create(json);
}

// Expects a live handle: unlike resetInstance it does not test for 0, because both stop() methods
// return early in that case. The caller must clear its handle afterwards.
void destroyInstance(ExternalCodecModule* module, ExternalCodecModule::Handle handle)
{
    if (const auto destroy = module->entry<ExternalCodecModule::DestroyFn>(ExternalCodecModule::offDestroy))
        destroy(handle);
}

void resetInstance(ExternalCodecModule* module, ExternalCodecModule::Handle handle)
{
    // reset() may be called before start() or after stop(), when there is no instance to pass on.
    if (handle == 0)
        return;
    if (const auto resetFn = module->entry<ExternalCodecModule::ResetFn>(ExternalCodecModule::offReset))
        resetFn(handle);
}

// Takes the module's figure only when it is positive: 16000 from the module is used as it is,
// while 0 or -1 gives the fallback.
int formatValue(int32_t fromModule, int fallback)
{
    return fromModule > 0 ? fromModule : fallback;
}

} // namespace

ExternalEncoder::ExternalEncoder(ExternalCodecModule* owner) : IEncoder("ExternalEncoder"), module(owner) {}

ExternalEncoder::~ExternalEncoder()
{
    // The qualified name makes it plain that this class's stop() runs, as virtual dispatch no
    // longer reaches a derived class here. The module reference is a member and is released after
    // this body, so the instance is destroyed while the library is still held.
    ExternalEncoder::stop();
}

bool ExternalEncoder::start()
{
    // A second start() keeps the running instance; creating another would overwrite the handle and
    // leak the first.
    if (handle != 0)
        return true;
    handle = createInstance(module.get(), R"({"type":"encoder"})");
    if (handle == 0)
        return false;
    getLogger()->d(tag_, "{%p} created encoder '%s'", static_cast<void*>(this), module->name().c_str());
    const int32_t multiplier = module->descriptor().rtpTsMultiplier;
    // The field is 16 bits wide, so a value whose low half is zero is as useless as a negative
    // one: 65536 & 0xFFFF is 0, which would stop the RTP timestamp from advancing. In these cases
    // the multiplier already set stays in force.
    if (multiplier <= 0 || (multiplier & 0xFFFF) == 0) {
        // Taking the low 16 bits of -1 (not given) would stamp every payload 65535 times too long.
        getLogger()->w(tag_, "{%p} module '%s' gives no usable rtpTsMultiplier (%d) - keeping %u",
                       static_cast<void*>(this), module->name().c_str(), multiplier, rtpTsMultiplier_);
    } else {
        rtpTsMultiplier_ = static_cast<std::uint16_t>(multiplier & 0xFFFF);
    }
    // Framing is handed over before the start entry is called. Both entries are optional, and an
    // empty one is skipped.
    if (const auto setFraming = module->entry<ExternalCodecModule::SetFramingFn>(ExternalCodecModule::offSetFraming))
        setFraming(handle, framingMs_);
    if (const auto startFn = module->entry<ExternalCodecModule::StartFn>(ExternalCodecModule::offStart))
        (void)startFn(handle);
    return true;
}

void ExternalEncoder::stop()
{
    // Makes stop() repeatable, so the destructor can call it after an explicit stop().
    if (handle == 0)
        return;
    getLogger()->d(tag_, "{%p} destroyed encoder '%s'", static_cast<void*>(this), module->name().c_str());
    destroyInstance(module.get(), handle);
    handle = 0;
}

void ExternalEncoder::pushSamples(const short* samples, std::size_t count, int voiceState)
{
    // Samples that arrive while no instance exists are dropped, not queued for a later start().
    if (handle == 0 || samples == nullptr || count == 0)
        return;
    if (const auto push = module->entry<ExternalCodecModule::PushFn>(ExternalCodecModule::offPush))
        push(handle, samples, count, voiceState);
}

std::size_t ExternalEncoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    if (handle == 0 || destination == nullptr)
        return 0;
    const auto encodeFn = module->entry<ExternalCodecModule::EncodeFn>(ExternalCodecModule::offEncode);
    if (encodeFn == nullptr)
        return 0;
    // The module writes its sample count to a local, so the caller's variable stays untouched when
    // the length is rejected.
    std::size_t samples = 0;
    const std::int64_t length = encodeFn(handle, destination, &samples);
    // The sign is tested before the cast to unsigned. A length equal to capacity is accepted; with
    // room for 160, a result of 161 or -1 yields 0.
    if (length < 0 || static_cast<std::uint64_t>(length) > capacity) {
        if (errorDue(lastErrorMs))
            getLogger()->e(tag_, "{%p} module '%s' encoded %lld bytes into room for %zu - payload dropped",
                           static_cast<void*>(this), module->name().c_str(), static_cast<long long>(length), capacity);
        return 0;
    }
    // With a length of 0 there is no payload, and *samplesOut keeps whatever the caller had in it.
    if (length > 0 && samplesOut != nullptr)
        *samplesOut = samples;
    return static_cast<std::size_t>(length);
}

void ExternalEncoder::reset()
{
    // The module's instance and the base class each have state to reset; the base part runs even
    // without an instance.
    resetInstance(module.get(), handle);
    IEncoder::reset();
}

int ExternalEncoder::getCodecSamplingRate()
{
    // The module's descriptor takes precedence over the codec's own descriptor_, which serves only
    // as the fallback.
    return formatValue(module->descriptor().samplingRate, descriptor_.samplingRate);
}

int ExternalEncoder::getCodecChannels()
{
    return formatValue(module->descriptor().channels, descriptor_.channels);
}

ExternalDecoder::ExternalDecoder(ExternalCodecModule* owner) : CodecDecoder("ExternalDecoder"), module(owner) {}

ExternalDecoder::~ExternalDecoder()
{
    ExternalDecoder::stop();
}

bool ExternalDecoder::start()
{
    if (handle != 0)
        return true;
    handle = createInstance(module.get(), R"({"type":"decoder"})");
    if (handle == 0)
        return false;
    getLogger()->d(tag_, "{%p} created decoder '%s'", static_cast<void*>(this), module->name().c_str());
    if (const auto startFn = module->entry<ExternalCodecModule::StartFn>(ExternalCodecModule::offStart))
        (void)startFn(handle);
    return true;
}

void ExternalDecoder::stop()
{
    if (handle == 0)
        return;
    getLogger()->d(tag_, "{%p} destroyed decoder '%s'", static_cast<void*>(this), module->name().c_str());
    destroyInstance(module.get(), handle);
    handle = 0;
}

std::int32_t ExternalDecoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                     std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    // Without an instance the lookup is skipped, and the null function then takes the same failure
    // path as an entry the module left empty.
    const auto decodeFn =
        handle == 0 ? nullptr : module->entry<ExternalCodecModule::DecodeFn>(ExternalCodecModule::offDecode);
    if (decodeFn == nullptr || payload == nullptr || pcm == nullptr) {
        lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    const std::int64_t written = decodeFn(handle, payload, length, pcm, capacity);
    // written counts samples, as capacity does. The check also precedes the narrowing to 32 bits
    // in the return.
    if (written < 0 || static_cast<std::uint64_t>(written) > capacity) {
        lastDecodeStatus = kStatusCodecFailed;
        if (errorDue(lastErrorMs))
            getLogger()->e(tag_, "{%p} module '%s' decoded %lld samples into room for %zu - payload dropped",
                           static_cast<void*>(this), module->name().c_str(), static_cast<long long>(written), capacity);
        return 0;
    }
    return static_cast<std::int32_t>(written);
}

void ExternalDecoder::reset()
{
    resetInstance(module.get(), handle);
}

int ExternalDecoder::getCodecSamplingRate()
{
    return formatValue(module->descriptor().samplingRate, descriptor_.samplingRate);
}

int ExternalDecoder::getCodecChannels()
{
    return formatValue(module->descriptor().channels, descriptor_.channels);
}
