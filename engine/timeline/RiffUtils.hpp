// The one writer and reader of recording files: RIFF/WAVE with 16-bit PCM plus three chunks of our
// own ("json" metadata, "cert" signing certificate, "sig " signature as hex text). Unlike common
// RIFF practice a chunk's length field counts the pad byte after an odd body, so every length the
// writer produces is even; peers and stored files rely on that.
//
// Layout written: "RIFF" <u32 file size - 8> "WAVE", then json?, "fmt ", "data", cert?, "sig "?.
// The signer sees every byte from "WAVE" through the cert chunk's pad byte, never the RIFF header
// nor the sig chunk. Nothing here keeps state between calls; log tag "RiffUtils".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "shared/crypto/ISigner.hpp"
#include "shared/crypto/IVerifier.hpp"

class StagedFile;

namespace RiffUtils {

// Largest recording file: lengths and positions are 32-bit and signed readers exist.
constexpr uint64_t maxFileSize = 0x7FFFFFFFull;

// Writes a recording. samples may be null only when sampleCount is 0. metadata null: no json
// chunk. signer: already begun by the caller (never begun or reset here), or null for an unsigned
// file. The file is written under a temporary name (createTemporaryBeside) in the final name's
// directory, synced and renamed over it, so a crash or a failed write never leaves a partial file
// under the final name and never destroys the file that was there before. A file that would pass
// maxFileSize is refused.
bool writeRiff(const std::string& path, int channels, int samplingRate, const int16_t* samples, size_t sampleCount,
               const char* metadata, ISigner* signer);
// The same; without syncItsDirectory the rename is durable only once the caller has synced the
// directory (syncDirectory), which a writer of many files in one directory does once for all.
bool writeRiff(const std::string& path, int channels, int samplingRate, const int16_t* samples, size_t sampleCount,
               const char* metadata, ISigner* signer, bool syncItsDirectory);
// The first step of writeRiff: the whole file written into staged, opened here on path, without
// waiting for the disk (a writer of several files before their commits has the kernel start each
// toward the disk: StagedFile::startWriteback). Then commitRiff gives it its name once it is on
// disk (or the staged file is dropped: nothing is left behind). Same refusals and log lines as
// writeRiff; on a failure staged holds nothing.
bool writeRiffStaged(const std::string& path, int channels, int samplingRate, const int16_t* samples,
                     size_t sampleCount, const char* metadata, ISigner* signer, StagedFile& staged);
// The same with the samples in pieces, in time order (a recording's chunks), written from where
// they lie: the file is the one their concatenation would give.
bool writeRiffStaged(const std::string& path, int channels, int samplingRate,
                     std::span<const std::span<const int16_t>> pieces, const char* metadata, ISigner* signer,
                     StagedFile& staged);
// The second step: waits for the staged file to be on disk and renames it to path; the directory
// is not synced. A failure is logged and leaves no file.
bool commitRiff(const std::string& path, StagedFile& staged);
// Makes the names given in the directory durable; a failure is logged.
void syncDirectory(const std::string& directory);
// fsync, through the test hook.
int sync(int fd);

// Called before every sync of a file or directory that this unit and the timeline save make; null
// for none. For tests and benchmarks that stand in for a slow disk.
using SyncHook = void (*)();
void setSyncHook(SyncHook hook);

// Creates a new file (mode 0644 before the umask) to be renamed to path later: ".tmp" and 12
// random hexadecimal digits in path's directory, so that any valid final name can be written;
// hidden, so listings of recordings pass it by. Never opens an existing name, a link included.
// Returns the descriptor and sets temporary, or -1 with errno set (EISDIR when path names no file).
int createTemporaryBeside(const std::string& path, std::string& temporary);

// A name createTemporaryBeside gives, or the "." + final name + ".tmp" that earlier versions used:
// what a killed write leaves behind, for the clean-up at start.
bool isTemporaryName(const std::string& name);

// What one readRiff is to read: every output may be null (not wanted).
struct ReadRequest {
    int* channels = nullptr;
    int* samplingRate = nullptr;
    // Handed out only on success.
    std::vector<int16_t>* samples = nullptr;
    size_t* sampleCount = nullptr;
    std::string* metadata = nullptr;
    // Not yet begun, or null for no verification; with one, the read fails unless the signature checks.
    IVerifier* verifier = nullptr;
    // With metadata wanted, a file without a json chunk gets made-up metadata from its name,
    // directory, modification time and duration.
    bool synthesizeMetadata = false;
    std::string* certificate = nullptr;
    std::string* signature = nullptr;
};

// Reads a recording, as in readRiff(path, {.sampleCount = &count, .verifier = &verifier}).
// Outputs set before a failing step stay set.
bool readRiff(const std::string& path, const ReadRequest& request);

// Finds the first chunk with this id in a file whose RIFF header is consistent with its size and
// reads its body whole into body. Leaves the file position where it was.
bool findChunk(FILE* file, const char* id, std::vector<uint8_t>& body, uint32_t& length);

// The made-up metadata of a recording without a json chunk (exposed for tests and the rebuild).
std::string synthesizeMetadata(const std::string& path, int channels, int samplingRate, size_t sampleCount,
                               int64_t modifiedMs);

} // namespace RiffUtils
