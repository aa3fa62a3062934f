// orld_record_check: what a recorder left on disk, checked from outside.
//   orld_record_check <database> <storage root> <signing certificate (PEM file)> [--rows]
//
// Every finished row (in_progress 0) must name a file under the storage root that exists, whose
// signature checks against the given certificate (the engine library's recording reader, with the
// certificate as the one trusted signer), and that holds as many samples as the row says. Every
// recording file under the root must have a row, no temporary file may be left, and the index
// must pass SQLite's integrity check. With --rows, one line per finished row:
//   row <group id> <transmission id> <node id, - for none> <row samples> <file samples>
//       <ok|missing|unverified|short>
// Then one summary line of figures; exit 0 when every check holds, 1 when one fails, 2 on bad use.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names the engine gives a save's file until it is renamed: ".tmp" and 12 hex digits, or a
// dot-file ending in ".tmp".
bool isTemporaryName(const std::string& name)
{
    if (name.size() == 16 && name.compare(0, 4, ".tmp") == 0
        && name.find_first_not_of("0123456789abcdef", 4) == std::string::npos)
        return true;
    return name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

struct Figures {
    size_t rows = 0;
    size_t inProgress = 0;
    size_t files = 0;
    size_t withoutFile = 0;
    size_t withoutRow = 0;
    size_t unverified = 0;
    size_t shortFiles = 0;
    size_t temporaries = 0;
    std::string integrity = "not run";
};

// Makes the certificate the one trusted signer of recordings, in a certificate store of a
// directory of our own that is removed again at once.
bool trustSigner(const std::string& certificatePem)
{
    char directory[] = "/tmp/orld_record_check.XXXXXX";
    if (mkdtemp(directory) == nullptr)
        return false;
    const std::string store = std::string(directory) + "/trust.store";
    const bool ok = ostrelCreateCertStore(store.c_str(), "c0ffee") == 0
                    && ostrelSetCertStoreCertificatePem("signer", certificatePem.c_str(), nullptr, "-ca") == 0;
    std::error_code error;
    fs::remove_all(directory, error);
    return ok;
}

std::string integrityCheck(sqlite3* db)
{
    sqlite3_stmt* statement = nullptr;
    std::string result = "failed to run";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        result.clear();
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            result += result.empty() ? "" : ";";
            result += text != nullptr ? text : "";
        }
    }
    sqlite3_finalize(statement);
    return result;
}

void quiet(int, const char*, const char*) {}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5 || (argc == 5 && std::string(argv[4]) != "--rows")) {
        std::fprintf(stderr, "usage: %s <database> <storage root> <signing certificate PEM> [--rows]\n", argv[0]);
        return 2;
    }
    // The library's lines would mix with the figures.
    ostrelSetLoggingOutputOverride(quiet);
    const std::string databasePath = argv[1];
    std::error_code error;
    const fs::path root = fs::weakly_canonical(argv[2], error);
    const bool listRows = argc == 5;
    const std::string certificate = readFile(argv[3]);
    if (certificate.empty() || !trustSigner(certificate)) {
        std::fprintf(stderr, "cannot trust the signing certificate '%s'\n", argv[3]);
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open the index '%s': %s\n", databasePath.c_str(), sqlite3_errmsg(db));
        sqlite3_close(db);
        return 2;
    }
    // A running recorder may hold the write lock for a moment.
    sqlite3_busy_timeout(db, 10000);

    Figures f;
    f.integrity = integrityCheck(db);
    std::set<fs::path> rowFiles;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT group_id, tx_id, in_progress, file_uri, metadata, node_id FROM timeline_events",
                           -1, &statement, nullptr)
        != SQLITE_OK) {
        std::fprintf(stderr, "cannot read the rows: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return 2;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto text = [&](int column) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            return std::string(t != nullptr ? t : "");
        };
        std::string uri = text(3);
        if (uri.rfind("file://", 0) == 0)
            uri.erase(0, 7);
        const fs::path file = fs::weakly_canonical(uri, error);
        if (sqlite3_column_int(statement, 2) != 0) {
            ++f.inProgress;
            rowFiles.insert(file);
            continue;
        }
        ++f.rows;
        rowFiles.insert(file);
        if (file.extension() != ".wav")
            continue;
        const nlohmann::json metadata = nlohmann::json::parse(text(4), nullptr, false);
        const nlohmann::json::json_pointer samplesAt("/ostrelEvent/audio/samples");
        const int64_t rowSamples =
            !metadata.is_discarded() && metadata.contains(samplesAt) && metadata.at(samplesAt).is_number()
                ? metadata.at(samplesAt).get<int64_t>()
                : -1;
        int64_t fileSamples = -1;
        const char* status = "ok";
        if (!fs::is_regular_file(file, error)) {
            status = "missing";
            ++f.withoutFile;
        } else {
            const nlohmann::json descriptor =
                nlohmann::json::parse(ostrelGetRiffDescriptor(file.c_str()), nullptr, false);
            fileSamples = descriptor.is_discarded() ? -1 : descriptor.value("sampleCount", int64_t{-1});
            if (descriptor.is_discarded() || !descriptor.value("verified", false)) {
                status = "unverified";
                ++f.unverified;
            } else if (fileSamples != rowSamples) {
                status = "short";
                ++f.shortFiles;
            }
        }
        if (listRows)
            std::printf("row %s %lld %s %lld %lld %s\n", text(0).c_str(),
                        static_cast<long long>(sqlite3_column_int64(statement, 1)),
                        text(5).empty() ? "-" : text(5).c_str(), static_cast<long long>(rowSamples),
                        static_cast<long long>(fileSamples), status);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);

    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        const std::string name = it->path().filename().string();
        if (isTemporaryName(name)) {
            ++f.temporaries;
            continue;
        }
        const std::string extension = it->path().extension().string();
        if (extension != ".wav" && extension != ".json")
            continue;
        ++f.files;
        if (rowFiles.count(fs::weakly_canonical(it->path(), error)) == 0)
            ++f.withoutRow;
    }
    std::printf("rows=%zu in_progress=%zu files=%zu rows_without_file=%zu files_without_row=%zu unverified=%zu "
                "short=%zu temporaries=%zu integrity=%s\n",
                f.rows, f.inProgress, f.files, f.withoutFile, f.withoutRow, f.unverified, f.shortFiles, f.temporaries,
                f.integrity.c_str());
    const bool good = f.withoutFile == 0 && f.withoutRow == 0 && f.unverified == 0 && f.shortFiles == 0
                      && f.temporaries == 0 && f.integrity == "ok";
    return good ? 0 : 1;
}
