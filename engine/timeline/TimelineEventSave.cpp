// Saving of a timeline event: its file (a recording for audio, a JSON text otherwise) and its row
// in the events table. Signed recordings and every row are written by "save" tasks on the
// timeline's worker queue; a task the queue does not take is run at once on the caller's thread so
// that nothing is lost when the queue is stopped or closed. A recording's row is written only once
// its file is complete, so the index never names a file that does not exist.
#include "engine/timeline/TimelineEvent.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "engine/timeline/TimelineSaveActivity.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/TaskExecutor.hpp"

namespace {

constexpr const char* TAG = "TimelineEvent";
constexpr const char filePrefix[] = "file://";

double elapsedNs(int64_t startNs)
{
    return double(Utils::getMonotonicNs() - startNs);
}

// Grooming removes a group directory it finds without files, which can happen just before the
// group's first event is written.
void ensureDirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return;
    const std::string directory = path.substr(0, slash);
    if (!Utils::makeDirectories(directory, 0755))
        getLogger()->e(TAG, "cannot create directory '%s', errno=%d", directory.c_str(), errno);
}

// Writes the text as a whole file: beside it under "." + name + ".tmp", synced, then renamed over
// it, so a crash never leaves a partial file under the event's name.
bool writeTextFile(const std::string& path, const std::string& text)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        getLogger()->e(TAG, "cannot write event file '%s': not a file name", path.c_str());
        return false;
    }
    const std::string temporary =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + name + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        getLogger()->e(TAG, "cannot open event file '%s' for writing, errno=%d", path.c_str(), errno);
        return false;
    }
    const char* data = text.data();
    size_t left = text.size();
    int error = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        data += n;
        left -= size_t(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        getLogger()->e(TAG, "cannot write event file '%s', errno=%d", path.c_str(), error);
        return false;
    }
    return true;
}

// Runs the job as a "save" task on the worker queue, or here and now when there is no queue or it
// does not take the task (stopped, full, or closed to new work).
template <class Job>
void runAsSaveTask(TaskExecutor* worker, const std::shared_ptr<Job>& job)
{
    if (worker != nullptr &&
        worker->submitWithNameCopy("save", [job] { job->run(); }) == TaskExecutor::SubmitOutcome::queued)
        return;
    job->run();
}

struct RowJob {
    TimelineSaveActivity::Token saving;
    std::unique_ptr<TimelineDatabase::RowWrite> row;
    void run()
    {
        if (row)
            row->run();
    }
};

// The offloaded write of a signed recording, followed by its row. Everything that costs more than
// a copy (the directory, the key's parsing, the file, the row) happens here, on the worker, so
// the end of an event costs its caller little while thousands of groups talk.
struct SignedAudioJob {
    TimelineSaveActivity::Token saving;
    RefPtr<TimelineEvent> event;
    RefPtr<AudioRecordingBuffer> buffer;
    std::string metadata;
    std::string path;
    std::string certificate;
    std::string privateKey;
    std::unique_ptr<TimelineDatabase::RowWrite> row;
    int64_t startNs = 0;
    bool inline_ = false;

    void run()
    {
        ensureDirectoryOf(path);
        EventSigner signer;
        const bool signing = signer.begin(certificate.c_str(), privateKey.c_str());
        if (!signing)
            getLogger()->e(TAG, "cannot initialize signer for event '%s'", event->id().c_str());
        size_t samples;
        int channels;
        int rate;
        const int16_t* audio;
        {
            auto lock = buffer->lock();
            samples = buffer->sampleCountLocked();
            channels = buffer->channelsLocked();
            rate = buffer->samplingRateLocked();
            audio = buffer->samplesLocked();
        }
        // Written without the buffer's lock: the event's owner takes it (the end report reads the
        // sample count) and must not wait for a file to be written and synced. The buffer is
        // finalized and its save is pending, so nothing moves or frees the samples meanwhile.
        bool ok = RiffUtils::writeRiff(path, channels, rate, audio, samples, metadata.c_str(), signing ? &signer : nullptr);
        if (!ok && signing && signer.hasFailed()) {
            // The recording matters more than its signature.
            getLogger()->e(TAG, "signing failed for event '%s' - saving it unsigned", event->id().c_str());
            ok = RiffUtils::writeRiff(path, channels, rate, audio, samples, metadata.c_str(), nullptr);
        }
        signer.reset();
        if (inline_)
            getLogger()->d(TAG, "inline i/o, signed, event %s to '%s' completed in %f nanoseconds (%f milliseconds)",
                           event->id().c_str(), event->uri().c_str(), elapsedNs(startNs), elapsedNs(startNs) / 1000000.0);
        else
            getLogger()->d(TAG, "audio event %s saved to disk offload (%zu samples, %zu bytes)", event->id().c_str(),
                           samples, samples * 2);
        buffer->setSavePending(false);
        buffer->releaseMemory();
        if (ok) {
            if (row)
                row->run();
        } else {
            getLogger()->e(TAG, "cannot save event %s to '%s'", event->id().c_str(), path.c_str());
            if (row)
                row->drop();
        }
        event.reset();
    }
};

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
    return std::make_unique<TimelineDatabase::RowWrite>(database, std::move(row), owner->indexIncompleteFlag());
}

bool TimelineEvent::save()
{
    if (saved_)
        return true;
    const TimelineSaveActivity::Token saving; // a recording written inline counts too
    const int64_t startNs = Utils::getMonotonicNs();
    std::string metadata = serialize(true);
    if (metadata.empty())
        return false;
    if (uri_.compare(0, sizeof(filePrefix) - 1, filePrefix) != 0) {
        getLogger()->f(TAG, "unsupported event uri '%s'", uri_.c_str());
        return false;
    }
    const std::string path = uri_.substr(sizeof(filePrefix) - 1);

    Timeline* owner = timeline_.load();
    const bool signing = owner != nullptr && owner->isSigningAvailable();
    TaskExecutor* worker = owner != nullptr ? owner->workerQueue() : nullptr;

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
        auto row = prepareRow(metadata);
        if (!finalized) {
            // Still recording: the row says so, the file comes when the event ends.
            auto job = std::make_shared<RowJob>();
            job->row = std::move(row);
            runAsSaveTask(worker, job);
            return true;
        }
        if (signing) {
            auto job = std::make_shared<SignedAudioJob>();
            job->event = RefPtr<TimelineEvent>(this);
            job->buffer = buffer;
            job->metadata = std::move(metadata);
            job->path = path;
            job->certificate = owner->certificate();
            job->privateKey = owner->privateKey();
            job->row = std::move(row);
            job->startNs = startNs;
            buffer->setSavePending(true);
            if (worker != nullptr &&
                worker->submitWithNameCopy("save", [job] { job->run(); }) == TaskExecutor::SubmitOutcome::queued)
                return true;
            job->inline_ = true;
            job->run();
            return true;
        }
        ensureDirectoryOf(path);
        getLogger()->d(TAG, "audio event %s saved to disk inline (%zu samples, %zu bytes)", id_.c_str(), samples,
                       samples * 2);
        bool ok;
        {
            auto lock = buffer->lock();
            ok = RiffUtils::writeRiff(path, buffer->channelsLocked(), buffer->samplingRateLocked(),
                                      buffer->samplesLocked(), buffer->sampleCountLocked(), metadata.c_str(), nullptr);
        }
        if (!ok) {
            getLogger()->e(TAG, "cannot save event %s to '%s'", id_.c_str(), path.c_str());
            if (row)
                row->drop();
            return false;
        }
        auto job = std::make_shared<RowJob>();
        job->row = std::move(row);
        runAsSaveTask(worker, job);
        return true;
    }

    // Any other event: a JSON file. The signature covers exactly the compact event object.
    const std::string eventText = serialize(false);
    std::string fileText = "{\"ostrelEvent\":" + eventText;
    if (signing) {
        EventSigner signer;
        if (!signer.begin(owner->certificate().c_str(), owner->privateKey().c_str())) {
            getLogger()->e(TAG, "cannot initialize signer for event '%s'", id_.c_str());
        } else {
            signer.update(reinterpret_cast<const uint8_t*>(eventText.data()), eventText.size());
            signer.finish();
            const char* certificate = signer.certificatePem();
            const char* signature = signer.signatureHex();
            if (!signer.hasFailed() && certificate != nullptr && signature != nullptr) {
                const nlohmann::json block = {{"cert", certificate}, {"sig", signature}};
                fileText += ",\"signature\":" + block.dump();
            } else {
                getLogger()->e(TAG, "cannot sign event '%s' - saving it unsigned", id_.c_str());
            }
        }
        signer.reset();
    }
    fileText += "}";
    ensureDirectoryOf(path);
    if (writeTextFile(path, fileText))
        metadata = std::move(fileText);
    auto job = std::make_shared<RowJob>();
    job->row = prepareRow(metadata);
    runAsSaveTask(worker, job);
    return true;
}
