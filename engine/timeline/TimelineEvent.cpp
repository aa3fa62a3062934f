#include "engine/timeline/TimelineEvent.hpp"

#include <algorithm>
#include <limits>

#include "engine/timeline/Timeline.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* TAG = "TimelineEvent";

// Field texts can come from the network (a talker alias) and need not be UTF-8; the JSON writer
// refuses such text, and an event must still end, save and be reported. Every byte that does not
// start a well-formed sequence becomes U+FFFD.
std::string validUtf8(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    std::string out;
    bool changed = false;
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t length = 0;
        uint32_t codePoint = 0, minimum = 0;
        if (c < 0x80) {
            length = 1;
            codePoint = c;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            codePoint = c & 0x1F;
            minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            codePoint = c & 0x0F;
            minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            codePoint = c & 0x07;
            minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                codePoint = (codePoint << 6) | (s[i + k] & 0x3F);
        }
        valid = valid && codePoint >= minimum && codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
        if (valid) {
            if (changed)
                out.append(text, i, length);
            i += length;
        } else {
            if (!changed) {
                out.assign(text, 0, i);
                changed = true;
            }
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return changed ? out : text;
}

// Reads an integer member that must fit T (unsigned); false when absent, not an integer or out of
// range.
template <class T>
bool readUnsigned(const nlohmann::json& object, const char* key, T& out)
{
    auto it = object.find(key);
    if (it == object.end())
        return false;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > std::numeric_limits<T>::max())
            return false;
        out = T(v);
        return true;
    }
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        if (v < 0 || uint64_t(v) > std::numeric_limits<T>::max())
            return false;
        out = T(v);
        return true;
    }
    return false;
}

bool readText(const nlohmann::json& object, const char* key, std::string& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool readFlag(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

TimelineEvent::TimelineEvent()
{
    thisNodeId_.setName("thisNodeId");
    direction_.setName("direction");
    groupId_.setName("groupId");
    groupName_.setName("groupName");
    alias_.setName("alias");
    nodeId_.setName("nodeId");
    rxTxFlags_.setName("rxTxFlags");
    rxTxPriority_.setName("rxTxPriority");
    rxTxSubchannelTag_.setName("rxTxSubchannelTag");
    txId_.setName("txId");
    jsonAttachment_.setName("jsonAttachment");
    reset();
}

TimelineEvent::~TimelineEvent() = default;

void TimelineEvent::reset()
{
    audioBuffer_.reset();
    type_ = 0;
    contentKind_ = contentNone;
    id_.clear();
    started_ = 0;
    ended_ = 0;
    inProgress_ = true;
    archived_ = false;
    uri_.clear();
    saved_ = false;
    thisNodeId_.reset();
    direction_.reset();
    groupId_.reset();
    groupName_.reset();
    alias_.reset();
    nodeId_.reset();
    rxTxFlags_.reset();
    rxTxPriority_.reset();
    rxTxSubchannelTag_.reset();
    txId_.reset();
    jsonAttachment_.reset();
    overflowLogged_ = false;
    endCalled_ = false;
}

void TimelineEvent::setAudioBuffer(AudioRecordingBuffer* buffer)
{
    audioBuffer_ = RefPtr<AudioRecordingBuffer>(buffer);
    markDirty();
}

void TimelineEvent::markDirty()
{
    saved_ = false;
    if (Timeline* owner = timeline_.load())
        owner->markUnsaved();
}

void TimelineEvent::writeAudio(const int16_t* samples, size_t count)
{
    if (contentKind_ == contentAudio && audioBuffer_) {
        audioBuffer_->write(samples, count);
        if (!overflowLogged_ && audioBuffer_->hasOverflowed()) {
            overflowLogged_ = true;
            getLogger()->w(TAG, "event %s buffer overflowed - oldest audio discarded", id_.c_str());
        }
    }
    markDirty();
}

void TimelineEvent::end()
{
    if (endCalled_)
        return;
    endCalled_ = true;
    // The timeline's list may hold the last reference; it is dropped in onEventEnded below.
    RefPtr<TimelineEvent> keepAlive(this);

    if (ended_ == 0)
        ended_ = uint64_t(Utils::getEpochMs());
    inProgress_ = false;
    RefPtr<AudioRecordingBuffer> buffer = audioBuffer_;
    const bool audio = contentKind_ == contentAudio && buffer;
    if (audio) {
        buffer->finalize();
        reportShortfall(*buffer);
    }
    save();
    markSaved();
    if (audio)
        buffer->releaseMemory(); // does nothing while an offloaded save still reads the samples
    if (Timeline* owner = timeline_.load())
        owner->onEventEnded(this);
}

void TimelineEvent::reportShortfall(const AudioRecordingBuffer& buffer)
{
    const uint64_t lost = buffer.lostSamples();
    Timeline* owner = timeline_.load();
    if (lost == 0 || owner == nullptr || owner->quotaManager() == nullptr)
        return;
    const int64_t perMs = int64_t(buffer.samplingRate()) * int64_t(std::max(1, buffer.channels())) / 1000;
    const int64_t lostMs = perMs > 0 ? int64_t(lost) / perMs : 0;
    owner->quotaManager()->onRecordingShort(owner->groupId(), lostMs);
}

nlohmann::json TimelineEvent::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    j["id"] = validUtf8(id_);
    j["type"] = type_;
    j["started"] = started_;
    if (!uri_.empty())
        j["uri"] = validUtf8(uri_);
    if (inProgress_)
        j["inProgress"] = true;
    if (archived_)
        j["archived"] = true;
    if (ended_ != 0)
        j["ended"] = ended_;
    if (direction_.isSet())
        j["direction"] = direction_.value();
    for (const TimelineEventField<std::string>* field : {&thisNodeId_, &groupId_, &groupName_, &alias_, &nodeId_}) {
        if (field->isSet())
            j[field->name()] = validUtf8(field->value());
    }
    for (const TimelineEventField<uint16_t>* field : {&rxTxFlags_, &rxTxPriority_, &rxTxSubchannelTag_}) {
        if (field->isSet())
            j[field->name()] = field->value();
    }
    if (txId_.isSet())
        j["txId"] = txId_.value();
    if (contentKind_ == contentAudio) {
        if (audioBuffer_) {
            auto lock = audioBuffer_->lock();
            const size_t samples = audioBuffer_->sampleCountLocked();
            const int rate = audioBuffer_->samplingRateLocked();
            const int channels = audioBuffer_->channelsLocked();
            // A buffer whose format was never set has no duration, not an infinite one.
            const double ms = rate > 0 && channels > 0 ? double(samples) / double(rate) / double(channels) * 1000.0 : 0.0;
            j["audio"] = {{"ms", ms}, {"samples", samples}};
        } else if (audio_.is_object()) {
            j["audio"] = audio_;
        }
    }
    if (contentKind_ == contentJson && jsonAttachment_.isSet())
        j["jsonAttachment"] = jsonAttachment_.value();
    if (blobAttachment_.length() > 0)
        j["blobAttachment"] = Utils::hexEncode(blobAttachment_.data(), blobAttachment_.length());
    return j;
}

std::string TimelineEvent::serialize(bool wrap) const
{
    try {
        nlohmann::json j = toJson();
        if (wrap)
            j = nlohmann::json{{"ostrelEvent", std::move(j)}};
        // Text is already valid UTF-8; replacing keeps an attachment from ever making this throw.
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        getLogger()->e(TAG, "cannot serialize event %s: %s", id_.c_str(), e.what());
        return std::string();
    }
}

bool TimelineEvent::fromJson(const nlohmann::json& object)
{
    if (!object.is_object())
        return false;
    std::string id;
    uint16_t type = 0;
    uint64_t started = 0;
    if (!readText(object, "id", id) || !readUnsigned(object, "type", type) || !readUnsigned(object, "started", started))
        return false;
    id_ = id;
    type_ = type;
    started_ = started;
    inProgress_ = readFlag(object, "inProgress");
    archived_ = readFlag(object, "archived");
    uint64_t ended = 0;
    ended_ = readUnsigned(object, "ended", ended) ? ended : 0;

    std::string text;
    if (readText(object, "uri", text))
        uri_ = text;
    const std::pair<const char*, TimelineEventField<std::string>*> texts[] = {
        {"thisNodeId", &thisNodeId_}, {"groupId", &groupId_}, {"groupName", &groupName_},
        {"alias", &alias_},           {"nodeId", &nodeId_},
    };
    for (const auto& [key, field] : texts) {
        if (readText(object, key, text))
            field->set(text);
    }
    uint16_t small = 0;
    if (readUnsigned(object, "direction", small))
        direction_.set(small);
    const std::pair<const char*, TimelineEventField<uint16_t>*> smalls[] = {
        {"rxTxFlags", &rxTxFlags_}, {"rxTxPriority", &rxTxPriority_}, {"rxTxSubchannelTag", &rxTxSubchannelTag_}};
    for (const auto& [key, field] : smalls) {
        if (readUnsigned(object, key, small))
            field->set(small);
    }
    uint32_t txId = 0;
    if (readUnsigned(object, "txId", txId))
        txId_.set(txId);

    auto audio = object.find("audio");
    auto attachment = object.find("jsonAttachment");
    if (audio != object.end()) {
        audio_ = *audio;
        contentKind_ = contentAudio;
    } else if (attachment != object.end()) {
        jsonAttachment_.set(*attachment);
        contentKind_ = contentJson;
    }

    auto blob = object.find("blobAttachment");
    if (blob != object.end() && blob->is_string()) {
        const std::string& hex = blob->get_ref<const std::string&>();
        if (!hex.empty() && !blobAttachment_.isLocked()) {
            SmartBuffer<unsigned char> decoded;
            decoded.ensureCapacity(hex.size() / 2 + 1);
            const size_t n = Utils::hexDecode(hex.c_str(), decoded.data(), decoded.capacity());
            if (n > 0) {
                decoded.setLength(n);
                blobAttachment_.assign(decoded.data(), n);
            }
        }
    }
    return true;
}

bool TimelineEvent::deserialize(const std::string& text)
{
    reset();
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return false;
    auto member = parsed.find("ostrelEvent");
    if (member == parsed.end() || !member->is_object())
        return false;
    eventJson_ = *member;
    return fromJson(eventJson_);
}

void TimelineEvent::setThisNodeId(const std::string& value)
{
    thisNodeId_.set(value);
    markDirty();
}

void TimelineEvent::setDirection(int32_t value)
{
    direction_.set(value);
    markDirty();
}

void TimelineEvent::setGroupId(const std::string& value)
{
    groupId_.set(value);
    markDirty();
}

void TimelineEvent::setGroupName(const std::string& value)
{
    groupName_.set(value);
    markDirty();
}

void TimelineEvent::setAlias(const std::string& value)
{
    alias_.set(value);
    markDirty();
}

void TimelineEvent::setNodeId(const std::string& value)
{
    nodeId_.set(value);
    markDirty();
}

void TimelineEvent::setRxTxFlags(uint16_t value)
{
    rxTxFlags_.set(value);
    markDirty();
}

void TimelineEvent::setRxTxPriority(uint16_t value)
{
    rxTxPriority_.set(value);
    markDirty();
}

void TimelineEvent::setRxTxSubchannelTag(uint16_t value)
{
    rxTxSubchannelTag_.set(value);
    markDirty();
}

void TimelineEvent::setTxId(uint32_t value)
{
    txId_.set(value);
    markDirty();
}

bool TimelineEvent::setJsonAttachment(const std::string& text)
{
    if (contentKind_ != contentJson)
        return false;
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return false;
    jsonAttachment_.set(std::move(parsed));
    markDirty();
    return true;
}

void TimelineEvent::setBlobAttachment(const uint8_t* bytes, size_t length)
{
    if (blobAttachment_.isLocked())
        return;
    if (length == 0 || bytes == nullptr)
        blobAttachment_.clear();
    else
        blobAttachment_.assign(bytes, length);
    markDirty();
}

void TimelineEvent::setArchived(bool archived)
{
    archived_ = archived;
    markDirty();
}
