// Saving of a timeline event: its file (a recording for audio, a JSON text otherwise) and its row
// in the events table. Every file and row is written by the timeline's saver (TimelineSaver), off
// the thread that ends the event; a save the saver does not take, or any save of a timeline
// without one, is run at once on the caller's thread so that nothing is lost. A recording's row is
// written only once its file is durable, so the index never names a file that does not exist.
#include "engine/timeline/TimelineEvent.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/StagedFile.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "engine/timeline/TimelineSaver.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* TAG = "TimelineEvent";
constexpr const char filePrefix[] = "file://";

// Makes the folder an event file goes into (grooming removes a group directory it finds without
// files, which can happen before the group's first event is written; something else may remove it
// at any moment, StagedFile then calls this again). False, with the folder named in the log, when
// it cannot be made or something else stands in its place, a link included: the file would land
// wherever that leads. A folder that went again before it could be checked (ENOENT) is logged only
// on the last try. Each save tries again.
bool ensureDirectoryOf(const std::string& path, bool lastTry)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        getLogger()->e(TAG, "no directory for event file '%s'", path.c_str());
        return false;
    }
    const std::string directory = path.substr(0, slash);
    struct stat status;
    // Nearly always there already. Making it level by level costs a mkdir per level, each of
    // which locks its parent directory, and thousands of saves a second meet on the same parents.
    if (::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    const auto failed = [&] {
        const int error = errno;
        if (error != ENOENT || lastTry)
            getLogger()->e(TAG, "cannot create directory '%s', errno=%d", directory.c_str(), error);
        errno = error;
        return false;
    };
    if (!Utils::makeDirectories(directory, 0755) || ::lstat(directory.c_str(), &status) != 0)
        return failed();
    if (!S_ISDIR(status.st_mode)) {
        getLogger()->e(TAG, "cannot use directory '%s': it is a symbolic link", directory.c_str());
        return false;
    }
    return true;
}

// Writes the text as a whole file beside its final name; the commit (StagedFile::commit) gives it
// the name once it is on disk, so a crash never leaves a partial file under the event's name.
bool stageTextFile(const std::string& path, const std::string& text, StagedFile& staged, bool writeBackEarly)
{
    if (!staged.open(path)) {
        if (errno == EISDIR)
            getLogger()->e(TAG, "cannot write event file '%s': not a file name", path.c_str());
        else
            getLogger()->e(TAG, "cannot open event file '%s' for writing, errno=%d", path.c_str(), errno);
        return false;
    }
    if (!staged.write(text.data(), text.size())) {
        getLogger()->e(TAG, "cannot write event file '%s', errno=%d", path.c_str(), errno);
        staged.discard();
        return false;
    }
    if (writeBackEarly)
        staged.startWriteback();
    return true;
}

// The row of an event still in progress: no file yet.
struct RowAlone : TimelineSaver::Job {
    void stageFile() override {}
    bool commitFile() override { return true; }
};

// A recording: its RIFF file, signed when a key is given. Everything that costs more than a copy
// (the directory, the signature, the file and its sync) happens on a save worker, so the end of an
// event costs its caller little while thousands of groups talk. Thousands may wait for a slow
// disk, each holding what it needs outside the memory quota: its metadata is held once, in the
// file's chunk until the file is written and then in the row.
struct AudioSave : TimelineSaver::Job {
    std::string eventId;
    RefPtr<AudioRecordingBuffer> buffer;
    std::string metadata;
    bool signing = false;
    std::shared_ptr<const EventSigner::Key> key;

    StagedFile staged;
    size_t samplesWritten = 0;
    bool leftUnsigned = false; // asked to sign, saved without a signature

    void stageFile() override
    {
        staged.setFolderMaker(&ensureDirectoryOf);
        EventSigner signer;
        bool signed_ = false;
        if (signing) {
            signed_ = key != nullptr && signer.begin(*key);
            if (!signed_)
                getLogger()->e(TAG, "cannot initialize signer for event '%s'", eventId.c_str());
        }
        size_t samples;
        int channels;
        int rate;
        std::vector<std::span<const int16_t>> pieces;
        {
            auto lock = buffer->lock();
            samples = buffer->sampleCountLocked();
            channels = buffer->channelsLocked();
            rate = buffer->samplingRateLocked();
            buffer->samplePiecesLocked(pieces);
        }
        size_t held = 0;
        for (const std::span<const int16_t>& piece : pieces)
            held += piece.size();
        samplesWritten = samples;
        // Written without the buffer's lock, straight from its chunks: the event's owner takes the
        // lock (the end report reads the sample count) and must not wait for a file to be written
        // and synced. The buffer is finalized and its save is pending, so nothing moves or frees
        // the samples meanwhile.
        auto write = [&](ISigner* with) {
            if (held != samples) // its memory was let go before the save: refused as samples missing
                return RiffUtils::writeRiffStaged(path, channels, rate, nullptr, samples, metadata.c_str(), with,
                                                  staged);
            return RiffUtils::writeRiffStaged(path, channels, rate, pieces, metadata.c_str(), with, staged);
        };
        bool ok = write(signed_ ? &signer : nullptr);
        leftUnsigned = signing && !signed_;
        if (!ok && signed_ && signer.hasFailed()) {
            // The recording matters more than its signature.
            getLogger()->e(TAG, "signing failed for event '%s' - saving it unsigned", eventId.c_str());
            ok = write(nullptr);
            leftUnsigned = true;
        }
        signer.reset();
        if (ok && writeBackEarly)
            staged.startWriteback();
    }

    bool commitFile() override
    {
        if (!staged.isOpen() || !RiffUtils::commitRiff(path, staged)) {
            getLogger()->e(TAG, "cannot save event %s to '%s'", eventId.c_str(), path.c_str());
            TimelineSaveActivity::noteFailed();
            return false;
        }
        getLogger()->d(TAG, "audio event %s saved to disk offload (%zu samples, %zu bytes)", eventId.c_str(),
                       samplesWritten, samplesWritten * 2);
        fileWritten = true;
        // Kept, but not as it was asked to be: a host counting failed saves must see it.
        if (leftUnsigned)
            TimelineSaveActivity::noteFailed();
        if (row) {
            row->setMetadata(std::move(metadata));
            row->requireFile();
        }
        return true;
    }

    void done() override
    {
        buffer->setSavePending(false);
        buffer->releaseMemory();
        // The row may wait a while yet; the buffer's own memory need not.
        buffer.reset();
    }

    // What it holds outside the memory quota while it waits, beside the audio the quota counts:
    // itself, its texts, its row and what its buffer holds beyond the quota's count, in about a
    // dozen heap blocks, each with the allocator's header and rounding (some 24 bytes).
    size_t bytesOutsideQuota() const
    {
        constexpr size_t blocks = 12;
        constexpr size_t blockOverhead = 24;
        return sizeof(*this) + path.capacity() + eventId.capacity() + metadata.capacity() + (row ? row->heldBytes() : 0)
               + size_t(buffer->heldBeyondCapacityBytes()) + blocks * blockOverhead;
    }
};

// Any other event: a JSON file whose signature covers exactly the compact event object. Its row
// is written whether or not the file could be, with the file's text when it was.
struct TextSave : TimelineSaver::Job {
    std::string eventId;
    std::string eventText;
    bool signing = false;
    std::shared_ptr<const EventSigner::Key> key;

    StagedFile staged;
    std::string fileText;
    bool leftUnsigned = false; // asked to sign, saved without a signature

    void stageFile() override
    {
        fileText = "{\"ostrelEvent\":" + eventText;
        if (signing) {
            EventSigner signer;
            leftUnsigned = true;
            if (key == nullptr || !signer.begin(*key)) {
                getLogger()->e(TAG, "cannot initialize signer for event '%s'", eventId.c_str());
            } else {
                signer.update(reinterpret_cast<const uint8_t*>(eventText.data()), eventText.size());
                signer.finish();
                const char* certificate = signer.certificatePem();
                const char* signature = signer.signatureHex();
                if (!signer.hasFailed() && certificate != nullptr && signature != nullptr) {
                    const nlohmann::json block = {{"cert", certificate}, {"sig", signature}};
                    fileText += ",\"signature\":" + block.dump();
                    leftUnsigned = false;
                } else {
                    getLogger()->e(TAG, "cannot sign event '%s' - saving it unsigned", eventId.c_str());
                }
            }
            signer.reset();
        }
        fileText += "}";
        staged.setFolderMaker(&ensureDirectoryOf);
        stageTextFile(path, fileText, staged, writeBackEarly);
    }

    bool commitFile() override
    {
        if (staged.isOpen()) {
            if (staged.commit() == StagedFile::Result::committed) {
                getLogger()->d(TAG, "event %s saved to '%s' (%zu bytes)", eventId.c_str(), path.c_str(),
                               fileText.size());
                fileWritten = true;
                if (leftUnsigned)
                    TimelineSaveActivity::noteFailed();
                if (row) {
                    row->setMetadata(std::move(fileText));
                    row->requireFile();
                }
                return true;
            }
            getLogger()->e(TAG, "cannot write event file '%s', errno=%d", path.c_str(), errno);
        }
        TimelineSaveActivity::noteFailed();
        return true;
    }
};

// Hands the save to the timeline's saver, or runs it here without one.
void hand(TimelineSaver* saver, std::unique_ptr<TimelineSaver::Job> job)
{
    job->submittedNs = Utils::getMonotonicNs();
    if (saver != nullptr)
        saver->submit(std::move(job));
    else
        TimelineSaver::runNow(*job);
}

} // namespace

std::unique_ptr<TimelineDatabase::RowWrite> TimelineEvent::prepareRow(const std::string& metadata) const
{
    Timeline* owner = timeline_.load();
    sqlite3* database = owner != nullptr ? owner->database() : nullptr;
    if (database == nullptr)
        return nullptr;
    TimelineDatabase::RowValues row;
    row.eventId = id_;
    if (groupId_.isSet())
        row.groupId = groupId_.value();
    row.type = type_;
    row.direction = direction_.isSet() ? direction_.value() : 0;
    row.thisNodeId = thisNodeId_.value();
    row.started = int64_t(started_);
    row.ended = int64_t(ended_);
    row.inProgress = inProgress_;
    row.uri = uri_;
    if (nodeId_.isSet())
        row.nodeId = nodeId_.value();
    if (alias_.isSet())
        row.alias = alias_.value();
    row.rxTxFlags = rxTxFlags_.value();
    row.metadata = metadata;
    row.archived = archived_;
    row.txId = txId_.value();
    return std::make_unique<TimelineDatabase::RowWrite>(database, std::move(row), owner->indexIncompleteFlag(),
                                                        owner->databaseOwner());
}

bool TimelineEvent::save()
{
    if (saved_)
        return true;
    return saveText(serialize(false));
}

bool TimelineEvent::saveText(const std::string& text)
{
    std::string metadata = wrapped(text);
    if (metadata.empty())
        return false;
    if (uri_.compare(0, sizeof(filePrefix) - 1, filePrefix) != 0) {
        getLogger()->f(TAG, "unsupported event uri '%s'", uri_.c_str());
        return false;
    }
    const std::string path = uri_.substr(sizeof(filePrefix) - 1);

    Timeline* owner = timeline_.load();
    const bool signing = owner != nullptr && owner->isSigningAvailable();
    TimelineSaver* saver = owner != nullptr ? owner->saver() : nullptr;

    RefPtr<AudioRecordingBuffer> buffer = audioBuffer_;
    if (contentKind_ == contentAudio && buffer) {
        bool finalized;
        size_t samples;
        {
            auto lock = buffer->lock();
            finalized = buffer->isFinalizedLocked();
            samples = buffer->sampleCountLocked();
        }
        getLogger()->d(TAG, "audio event (%s) %s contains %zu samples, occupies %zu bytes in memory",
                       finalized ? "finalized" : "in progress", id_.c_str(), samples, samples * 2);
        if (!finalized) {
            // Still recording: the row says so, the file comes when the event ends.
            auto job = std::make_unique<RowAlone>();
            job->row = prepareRow(metadata);
            if (job->row)
                hand(saver, std::move(job));
            return true;
        }
        auto job = std::make_unique<AudioSave>();
        job->path = path;
        job->eventId = id_;
        job->buffer = buffer;
        // The row takes the metadata once the file has it.
        job->row = prepareRow(std::string());
        job->metadata = std::move(metadata);
        job->signing = signing;
        if (signing)
            job->key = owner->signingKey();
        // Admitted against the saver's bound when the recording began.
        job->heldBytes = job->bytesOutsideQuota();
        job->admitted = true;
        job->account = owner != nullptr ? owner->backlogAccount() : nullptr;
        job->behindFloods = savedBehindFloods_;
        // The samples stay until the file is written, counted in the memory quota meanwhile.
        buffer->setSavePending(true);
        hand(saver, std::move(job));
        return true;
    }

    auto job = std::make_unique<TextSave>();
    job->path = path;
    job->eventId = id_;
    job->eventText = text;
    job->signing = signing;
    if (signing)
        job->key = owner->signingKey();
    job->row = prepareRow(metadata);
    job->heldBytes = job->eventText.size() + metadata.size();
    job->account = owner != nullptr ? owner->backlogAccount() : nullptr;
    job->behindFloods = savedBehindFloods_;
    hand(saver, std::move(job));
    return true;
}
