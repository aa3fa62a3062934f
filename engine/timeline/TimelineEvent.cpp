/*
 * Keeps one timeline event in memory, renders it as compact JSON and reads it back from such text.
 * Setters store a value and call markDirty(), which clears saved_ and tells the owning Timeline
 * that there is something to save. end() fixes the end time, finalizes the audio, renders the
 * event once, and uses that text both for the save and for the report to the timeline. In the
 * other direction deserialize() resets the event and fromJson() fills the same fields, without
 * marking anything unsaved.
 */
#include "engine/timeline/TimelineEvent.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEventJson.hpp"
#include "shared/Utils.hpp"
#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/JsonDouble.hpp"

namespace {

constexpr const char* TAG = "TimelineEvent";
// The most room serialize() lets a thread keep between renderings.
constexpr size_t scratchKeptBytes = 64 * 1024;

// Field texts can come from the network (a talker alias) and need not be UTF-8, while the event's
// text must be valid JSON for it to be saved, indexed and reported. Every byte that does not
// start a well-formed sequence becomes U+FFFD.
constexpr char replacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s (n bytes left, n > 0); 0 when there is none.
size_t sequenceLength(const unsigned char* s, size_t n)
{
    // The lead byte tells the length and holds the top bits; each further byte adds six. C3 A9
    // gives 3 << 6 | 0x29 = 0xE9. minimum is the smallest code point that needs this length.
    const unsigned char c = s[0];
    size_t length = 0;
    uint32_t codePoint = 0, minimum = 0;
    if (c < 0x80) {
        return 1;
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
    // Length 0 means the byte cannot start a sequence, such as a stray continuation byte; a length
    // above n means that the text ends in the middle of one.
    if (length == 0 || length > n)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((s[k] & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (s[k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past the end
    // of Unicode, and the surrogate range, none of which is valid UTF-8.
    const bool valid = codePoint >= minimum && codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
    return valid ? length : 0;
}

// The event's text is written directly rather than through a JSON tree: it is made for every
// start and end of thousands of transmissions a second, and the tree costs a heap block per
// member. The bytes are the ones the JSON library writes for the tree (compact, members in key
// order, strings made valid UTF-8 and escaped the same way).
void appendEscaped(std::string& out, unsigned char c)
{
    switch (c) {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\b':
        out += "\\b";
        break;
    case '\t':
        out += "\\t";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\f':
        out += "\\f";
        break;
    case '\r':
        out += "\\r";
        break;
    default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escaped, sizeof(escaped));
        break;
    }
    }
}

void appendString(std::string& out, const std::string& value)
{
    const auto* s = reinterpret_cast<const unsigned char*>(value.data());
    const size_t n = value.size();
    out += '"';
    // Bytes that need no change are not copied one by one: the run from plain to i goes out in one
    // append when a byte to escape or replace turns up, or at the end.
    size_t plain = 0; // start of the bytes not yet copied
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // An ASCII byte that gets here needs an escape and counts as 1. For others the result is 2
        // to 4 for a sequence that stays in the run, or 0 for a byte to replace.
        const size_t length = c < 0x80 ? 1 : sequenceLength(s + i, n - i);
        if (length > 1) {
            i += length;
            continue;
        }
        out.append(value, plain, i - plain);
        // Only one byte is replaced at a time, so a text cut off after E2 82 ends in two
        // replacement characters, and a valid character right after a bad byte is kept.
        if (length == 0)
            out += replacement;
        else
            appendEscaped(out, c);
        plain = ++i;
    }
    out.append(value, plain, n - plain);
    out += '"';
}

template <class T> void appendNumber(std::string& out, T value)
{
    // Large enough for a 64-bit integer, which takes at most 20 characters. to_chars adds no NUL,
    // so the length comes from its end pointer.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, size_t(result.ptr - digits));
}

// As the JSON library writes it, so that the text reads back and writes again unchanged.
void appendNumber(std::string& out, double value)
{
    // For a double argument this plain overload wins over the template above.
    Utils::appendJsonDouble(out, value);
}

void appendJson(std::string& out, const nlohmann::json& value)
{
    out += TimelineEventJson::render(value);
}

// Opens a member of the object being written: a comma unless it is the first, then the key.
void appendKey(std::string& out, const char* name)
{
    // Looks at the last character only, so the text must not be empty: writeJson() puts the
    // opening brace first. The name goes in unescaped and must therefore be a plain word.
    if (out.back() != '{')
        out += ',';
    out += '"';
    out += name;
    out += "\":";
}

// Reads an integer member that must fit T (unsigned); false when absent, not an integer or out of
// range.
template <class T> bool readUnsigned(const nlohmann::json& object, const char* key, T& out)
{
    auto it = object.find(key);
    if (it == object.end())
        return false;
    // Tested before the signed case, because the library's is_number_integer() is true for
    // unsigned values as well.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        // A value too large is refused and not cut down: 70000 for a 16-bit member would otherwise
        // turn into 4464. out keeps its old value on each false return.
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
    // A member of the wrong type is treated as if it were absent.
    if (it == object.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool readFlag(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    // Absent and not a boolean both read as false, which matches writeJson(), where a flag is
    // written only when it is true.
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

TimelineEvent::TimelineEvent()
{
    // For the fields writeJson() goes through in loops, this name is the JSON key, so changing one
    // changes the saved text, and fromJson() looks for its own fixed keys.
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
    // An event counts as running from the start; end() or a loaded text without the flag clears
    // this.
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
    jsonAttachmentText_.clear();
    blobAttachmentHex_.clear();
    overflowLogged_ = false;
    // Lets a reused event be ended again, and lets setEndedMs() take effect again.
    endCalled_ = false;
}

void TimelineEvent::setAudioBuffer(AudioRecordingBuffer* buffer)
{
    // Null is allowed: writeAudio() then discards samples, and writeJson() falls back to the audio
    // member of a loaded event.
    audioBuffer_ = RefPtr<AudioRecordingBuffer>(buffer);
    markDirty();
}

void TimelineEvent::markDirty()
{
    // Cleared before the owner hears of it, so that the event already reads as unsaved when
    // markUnsaved() runs. An event that belongs to no timeline has no one to tell.
    saved_ = false;
    if (Timeline* owner = timeline_.load())
        owner->markUnsaved();
}

void TimelineEvent::writeAudio(const int16_t* samples, size_t count)
{
    if (contentKind_ == contentAudio && audioBuffer_) {
        audioBuffer_->write(samples, count);
        // Warned about once per event, since an overflowed buffer would otherwise log on each
        // block of audio that follows.
        if (!overflowLogged_ && audioBuffer_->hasOverflowed()) {
            overflowLogged_ = true;
            getLogger()->w(TAG, "event %s buffer overflowed - oldest audio discarded", id_.c_str());
        }
    }
    markDirty();
}

void TimelineEvent::setStartedMs(uint64_t epochMs)
{
    started_ = epochMs;
    markDirty();
}

void TimelineEvent::setEndedMs(uint64_t epochMs)
{
    // The end time is fixed once end() has run; a late call must not change what was already saved
    // and reported.
    if (endCalled_)
        return;
    // An event never ends before it starts: with a start of 5000, an end of 4200 is stored as
    // 5000. The start has to be set first for this to work.
    ended_ = std::max(epochMs, started_);
    markDirty();
}

void TimelineEvent::end()
{
    if (endCalled_)
        return;
    // Set first, so that a second call returns at once and the end is reported one time.
    endCalled_ = true;
    // The timeline's list may hold the last reference; it is dropped in onEventEnded below.
    RefPtr<TimelineEvent> keepAlive(this);

    // A time given through setEndedMs() takes precedence over the clock.
    if (ended_ == 0)
        ended_ = uint64_t(Utils::getEpochMs());
    // Must precede the rendering, or the saved text would still say inProgress.
    inProgress_ = false;
    RefPtr<AudioRecordingBuffer> buffer = audioBuffer_;
    const bool audio = contentKind_ == contentAudio && buffer;
    if (audio) {
        // Done before the text is rendered, so that the duration and sample count in it are read
        // from the finalized buffer.
        buffer->finalize();
        reportShortfall(*buffer);
    }
    // Nothing the text says changes below: one rendering serves the save and the report.
    const std::string text = serialize(false);
    if (!saved_)
        saveText(text);
    markSaved();
    if (audio)
        buffer->releaseMemory(); // does nothing while an offloaded save still reads the samples
    // Comes last because the timeline may let go of the event in this call; from here only
    // keepAlive holds it until the method returns.
    if (Timeline* owner = timeline_.load())
        owner->onEventEnded(this, text);
}

void TimelineEvent::reportShortfall(const AudioRecordingBuffer& buffer)
{
    const uint64_t lost = buffer.lostSamples();
    Timeline* owner = timeline_.load();
    if (lost == 0 || owner == nullptr || owner->quotaManager() == nullptr)
        return;
    // Samples are counted over all channels: 8000 Hz with 2 channels makes 16 per millisecond, so
    // 32000 lost samples are 2000 ms. Channels not yet set count as one, and a rate too low for a
    // whole sample per millisecond reports 0 ms.
    const int64_t perMs = int64_t(buffer.samplingRate()) * int64_t(std::max(1, buffer.channels())) / 1000;
    const int64_t lostMs = perMs > 0 ? int64_t(lost) / perMs : 0;
    owner->quotaManager()->onRecordingShort(owner->groupId(), lostMs);
}

void TimelineEvent::writeJson(std::string& out) const
{
    // Members in the order of their keys, as the JSON library orders an object.
    out += '{';
    // Tests whether the field was set and not whether it is empty, so an alias set to "" is
    // written and an alias that was never given is left out.
    if (alias_.isSet()) {
        appendKey(out, "alias");
        appendString(out, alias_.value());
    }
    if (archived_) {
        appendKey(out, "archived");
        out += "true";
    }
    if (contentKind_ == contentAudio) {
        if (audioBuffer_) {
            size_t samples;
            int rate;
            int channels;
            {
                // The three values are read under one lock so that they belong together even if
                // audio is still being written; the lock ends before any text is built.
                auto lock = audioBuffer_->lock();
                samples = audioBuffer_->sampleCountLocked();
                rate = audioBuffer_->samplingRateLocked();
                channels = audioBuffer_->channelsLocked();
            }
            // A buffer whose format was never set has no duration, not an infinite one.
            const double ms =
                rate > 0 && channels > 0 ? double(samples) / double(rate) / double(channels) * 1000.0 : 0.0;
            appendKey(out, "audio");
            out += "{\"ms\":";
            appendNumber(out, ms);
            out += ",\"samples\":";
            appendNumber(out, samples);
            out += '}';
        } else if (audio_.is_object()) {
            appendKey(out, "audio");
            appendJson(out, audio_);
        }
    }
    if (blobAttachment_.length() > 0) {
        appendKey(out, "blobAttachment");
        // Hex digits need no escaping: the text given with the bytes is copied as it is.
        if (blobAttachmentHex_.size() == 2 * blobAttachment_.length())
            out.append(1, '"').append(blobAttachmentHex_).append(1, '"');
        else
            appendString(out, Utils::hexEncode(blobAttachment_.data(), blobAttachment_.length()));
    }
    if (direction_.isSet()) {
        appendKey(out, "direction");
        appendNumber(out, direction_.value());
    }
    // Zero stands for "not ended yet", which fromJson() restores when the member is absent.
    if (ended_ != 0) {
        appendKey(out, "ended");
        appendNumber(out, ended_);
    }
    // A loop is possible because these two keys are neighbours in key order, as are the three rxTx
    // keys below; a new member has to go to its own sorted place.
    for (const TimelineEventField<std::string>* field : {&groupId_, &groupName_}) {
        if (field->isSet()) {
            appendKey(out, field->name().c_str());
            appendString(out, field->value());
        }
    }
    appendKey(out, "id");
    appendString(out, id_);
    if (inProgress_) {
        appendKey(out, "inProgress");
        out += "true";
    }
    if (contentKind_ == contentJson && jsonAttachment_.isSet()) {
        appendKey(out, "jsonAttachment");
        // Ready text is copied without a check, so whoever sets it must give valid JSON. An empty
        // text means that the parsed value has to be rendered.
        if (!jsonAttachmentText_.empty())
            out += jsonAttachmentText_;
        else
            appendJson(out, jsonAttachment_.value());
    }
    if (nodeId_.isSet()) {
        appendKey(out, "nodeId");
        appendString(out, nodeId_.value());
    }
    for (const TimelineEventField<uint16_t>* field : {&rxTxFlags_, &rxTxPriority_, &rxTxSubchannelTag_}) {
        if (field->isSet()) {
            appendKey(out, field->name().c_str());
            appendNumber(out, field->value());
        }
    }
    appendKey(out, "started");
    appendNumber(out, started_);
    if (thisNodeId_.isSet()) {
        appendKey(out, "thisNodeId");
        appendString(out, thisNodeId_.value());
    }
    if (txId_.isSet()) {
        appendKey(out, "txId");
        appendNumber(out, txId_.value());
    }
    appendKey(out, "type");
    appendNumber(out, type_);
    if (!uri_.empty()) {
        appendKey(out, "uri");
        appendString(out, uri_);
    }
    out += '}';
}

std::string TimelineEvent::serialize(bool wrap) const
{
    try {
        // Written where the room is already there, then copied once at its size: a saved
        // recording may hold its text for a long while.
        thread_local std::string scratch;
        // Keeps the capacity from the last event on this thread, and removes what a rendering that
        // threw may have left behind.
        scratch.clear();
        if (wrap)
            scratch += wrapPrefix;
        writeJson(scratch);
        // Closes the outer object that wrapPrefix opened; writeJson() has closed the event's own.
        if (wrap)
            scratch += '}';
        std::string text = scratch;
        if (scratch.capacity() > scratchKeptBytes)
            std::string().swap(scratch); // a large attachment's room is not kept for good
        return text;
    } catch (const std::exception& e) {
        getLogger()->e(TAG, "cannot serialize event %s: %s", id_.c_str(), e.what());
        // An empty text is the sign of failure, as a rendered event has at least its braces.
        return std::string();
    }
}

std::string TimelineEvent::wrapped(const std::string& text)
{
    // Keeps a failed rendering recognisable: wrapping it would give a text that looks filled in
    // but is not valid JSON.
    if (text.empty())
        return std::string();
    std::string out;
    // Room for the prefix without its NUL, the text and the closing brace, so the text is built
    // with a single allocation.
    out.reserve(sizeof(wrapPrefix) - 1 + text.size() + 1);
    out += wrapPrefix;
    out += text;
    out += '}';
    return out;
}

bool TimelineEvent::fromJson(const nlohmann::json& object)
{
    if (!object.is_object())
        return false;
    // Read into locals first: when one of the three required members is missing or unusable, the
    // event is left as it was.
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
        // Members that are absent leave their field as it is, which after reset() means not set,
        // so the event is written back without them.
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
    // An event has one kind of content: when a text carries both members, audio wins and the
    // attachment is not read.
    if (audio != object.end()) {
        audio_ = *audio;
        contentKind_ = contentAudio;
    } else if (attachment != object.end()) {
        jsonAttachment_.set(*attachment);
        // A text kept from earlier would be written in place of the value just read.
        jsonAttachmentText_.clear();
        contentKind_ = contentJson;
    }

    auto blob = object.find("blobAttachment");
    if (blob != object.end() && blob->is_string()) {
        const std::string& hex = blob->get_ref<const std::string&>();
        if (!hex.empty() && !blobAttachment_.isLocked()) {
            SmartBuffer<unsigned char> decoded;
            // Half the digits, with one byte to spare, is enough for the decoded bytes.
            decoded.ensureCapacity(hex.size() / 2 + 1);
            const size_t n = Utils::hexDecode(hex.c_str(), decoded.data(), decoded.capacity());
            // Digits that decode to nothing leave the present attachment alone.
            if (n > 0) {
                decoded.setLength(n);
                blobAttachment_.assign(decoded.data(), n);
                // The text no longer belongs to these bytes; writeJson() encodes them when it
                // needs to.
                blobAttachmentHex_.clear();
            }
        }
    }
    return true;
}

bool TimelineEvent::deserialize(const std::string& text)
{
    // Comes before parsing, so after a failure the event does not keep the fields of the one it
    // held before.
    reset();
    // A file's metadata: the event keeps a copy of it and writes it back, both recursively.
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJson(std::string_view(text), parsed) || !parsed.is_object())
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
    // The kind of content has to be set to JSON beforehand; otherwise the text is refused and
    // nothing changes.
    if (contentKind_ != contentJson)
        return false;
    nlohmann::json parsed;
    // Text that does not parse leaves the earlier attachment in place.
    if (!ConfigurationObjects::parseJson(std::string_view(text), parsed))
        return false;
    return setParsedJsonAttachment(std::move(parsed));
}

bool TimelineEvent::setParsedJsonAttachment(nlohmann::json parsed, std::string rendered)
{
    if (contentKind_ != contentJson)
        return false;
    jsonAttachment_.set(std::move(parsed));
    // Must describe the same value as parsed, since writeJson() prefers it and does not compare
    // the two. It may be empty, and the value is then rendered each time.
    jsonAttachmentText_ = std::move(rendered);
    markDirty();
    return true;
}

bool TimelineEvent::setRenderedJsonAttachment(std::string rendered)
{
    // An empty text is refused because writeJson() would take it as absent and render the
    // placeholder null set below.
    if (contentKind_ != contentJson || rendered.empty())
        return false;
    // Only marks the field as set so that writeJson() writes the member; the content is in the
    // text, and the field's value does not show it.
    jsonAttachment_.set(nullptr);
    jsonAttachmentText_ = std::move(rendered);
    markDirty();
    return true;
}

void TimelineEvent::setBlobAttachment(const uint8_t* bytes, size_t length)
{
    // A locked buffer is in use elsewhere, so the call leaves both the bytes and their hex text
    // unchanged.
    if (blobAttachment_.isLocked())
        return;
    // No bytes means no attachment: the member is then left out of the text.
    if (length == 0 || bytes == nullptr)
        blobAttachment_.clear();
    else
        blobAttachment_.assign(bytes, length);
    blobAttachmentHex_.clear();
    markDirty();
}

void TimelineEvent::setBlobAttachment(const uint8_t* bytes, size_t length, std::string hex)
{
    // Runs first because it clears the hex text; stored before this call, the given digits would
    // be lost.
    setBlobAttachment(bytes, length);
    // Only the length is compared, so the caller must make sure that the digits are those of the
    // bytes. A text of the wrong length is ignored, and the bytes are encoded when written.
    if (!blobAttachment_.isLocked() && bytes != nullptr && hex.size() == 2 * length)
        blobAttachmentHex_ = std::move(hex);
}

void TimelineEvent::setArchived(bool archived)
{
    // Unlike the end time this can change after end(); the event then counts as unsaved again.
    archived_ = archived;
    markDirty();
}
