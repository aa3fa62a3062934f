// The harness of orld's end-to-end tests: orld (or another program) as a child process with its log
// in a file, read-only queries of its index, its JSON files and its RIFF/WAVE chunks, and the
// usual end of a run (finished rows, then SIGTERM and a clean exit).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include "recorder/OrlStopGuard.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace OrldHarness {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loopback carries multicast: the flag on "lo" and 224.0.0.0/4 routed through it.
inline void routeMulticastThroughLoopback()
{
    ASSERT_TRUE(LoopbackSetup::bringUp(true)) << std::strerror(errno);
}

// orld (or another program) as a child, its output (the whole log) in a file.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& logPath,
                 const char* program = ORLD_BINARY)
        : log(logPath)
    {
        std::vector<std::string> args = arguments;
        std::vector<char*> argv = {const_cast<char*>(program)};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid = fork();
        if (pid == 0) {
            dup2(out, 1);
            dup2(out, 2);
            dup2(open("/dev/null", O_RDONLY), 0);
            // A hangup the test runner inherited as ignored is not orld's to inherit.
            signal(SIGHUP, SIG_DFL);
            execv(program, argv.data());
            _exit(127);
        }
        close(out);
    }
    ~ChildProcess()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // The exit status, or -1 when it did not end within the limit.
    int wait(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    std::string text() const { return readFile(log); }
    std::string tail(size_t lines = 60) const
    {
        const std::string all = text();
        size_t at = all.size();
        for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
            at = all.rfind('\n', at - 1);
        return at == std::string::npos ? all : all.substr(at + 1);
    }

    pid_t pid = -1;

private:
    std::string log;
    bool reaped = false;
};

// Prints the tail of orld's log when the test failed by the end of the scope.
class TailOnFailure {
public:
    explicit TailOnFailure(const ChildProcess& p) : process(p) {}
    ~TailOnFailure()
    {
        if (::testing::Test::HasFailure())
            std::printf("---- tail of orld's log ----\n%s\n----\n", process.tail().c_str());
    }

private:
    const ChildProcess& process;
};

// A health-check connection: true when the peer closed it without sending a byte.
inline bool healthCheckClosedSilently(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    bool silent = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        silent = recv(fd, &byte, 1, 0) == 0;
    }
    close(fd);
    return silent;
}

inline Json readJson(const std::string& path)
{
    const std::string text = readFile(path);
    Json j = Json::parse(text, nullptr, false);
    return j.is_discarded() ? Json() : j;
}

// The engine policy of a test's orld in the folder: its data, index and recordings there, loopback
// as its interface, the identity as its certificate, the watchdog off.
inline Json recorderEnginePolicy(const TemporaryDirectory& dir, const CryptoTestSupport::Identity& identity)
{
    return {
        {"dataDirectory", dir.path("data")},
        {"database", {{"type", 2}}},
        {"timelines", {{"storageRoot", dir.path("data/timelines")}}},
        {"networking", {{"defaultNic", "lo"}}},
        {"security", {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
    };
}

// The service configuration and groups file of a test's orld in the folder: the engine policy
// given, a status report every second with each group's detail, the watchdogs off, the groups file
// read again every groupsFileCheckSecs (0: never), and the groups given.
inline void writeRecorderFiles(const TemporaryDirectory& dir, const Json& policy, const Json& groups,
                               const std::string& id = "test-recorder", int groupsFileCheckSecs = 0)
{
    const Json service = {
        {"id", id},
        {"groupsConfigurationFileName", dir.path("groups.json")},
        {"groupsConfigurationFileCheckSecs", groupsFileCheckSecs},
        {"statusReport",
         {{"enabled", true}, {"fileName", dir.path("status.json")}, {"intervalSecs", 1}, {"includeGroupDetail", true}}},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
        {"configurationCheckSignalName", ""},
        {"enginePolicy", policy},
    };
    std::filesystem::create_directories(dir.path("data"));
    std::ofstream(dir.path("orld_conf.json")) << service.dump();
    std::ofstream(dir.path("groups.json")) << Json{{"groups", groups}}.dump();
}

// The same with the engine policy above; its keys in policyExtras are added to those.
inline void writeRecorderConfiguration(const TemporaryDirectory& dir, const CryptoTestSupport::Identity& identity,
                                       const Json& groups, const Json& policyExtras = Json::object())
{
    Json policy = recorderEnginePolicy(dir, identity);
    policy.update(policyExtras);
    writeRecorderFiles(dir, policy, groups);
}

// Polls of files orld rewrites need not spin.
inline void pollPause()
{
    std::this_thread::sleep_for(50ms);
}

// The value at a JSON pointer ("/groups/count"), null when there is none.
inline Json field(const Json& value, const std::string& pointer)
{
    const Json::json_pointer at(pointer);
    return value.contains(at) ? value.at(at) : Json();
}

inline std::vector<std::string> keysOf(const Json& object)
{
    std::vector<std::string> keys;
    if (!object.is_object())
        return keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Every object of the value, nested ones included, has its keys in ascending order.
inline bool keysAscending(const Json& value)
{
    if (value.is_object()) {
        const std::vector<std::string> keys = keysOf(value);
        if (!std::is_sorted(keys.begin(), keys.end()))
            return false;
    }
    if (value.is_structured()) {
        for (const Json& child : value)
            if (!keysAscending(child))
                return false;
    }
    return true;
}

struct Chunk {
    std::string id;
    uint32_t length = 0;
    size_t bodyAt = 0;
};

inline uint32_t le32(const std::string& bytes, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]))
           | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8
           | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16
           | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

inline std::vector<Chunk> chunksOf(const std::string& file)
{
    std::vector<Chunk> chunks;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        Chunk c{file.substr(at, 4), le32(file, at + 4), at + 8};
        chunks.push_back(c);
        at += 8 + static_cast<size_t>(c.length);
    }
    return chunks;
}

// The chunks of a signed recording, in the order orld writes them.
inline const std::vector<std::string> signedRecordingChunkIds = {"json", "fmt ", "data", "cert", "sig "};

inline std::vector<std::string> chunkIds(const std::vector<Chunk>& chunks)
{
    std::vector<std::string> ids;
    for (const Chunk& c : chunks)
        ids.push_back(c.id);
    return ids;
}

// SHA-256 signature check with the certificate's public key, by OpenSSL directly.
inline bool signatureVerifies(const std::string& certificatePem, const std::string& data, const std::string& hex)
{
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr)
        return false;
    EVP_PKEY* key = X509_get_pubkey(certificate);
    std::vector<unsigned char> signature;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        signature.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = key != nullptr && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
                    && EVP_DigestVerify(context, signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char*>(data.data()), data.size())
                           == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return ok;
}

// One row of a read-only query, each column as text (null as "<null>"); empty when none.
struct Database {
    explicit Database(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
    }
    ~Database() { sqlite3_close(db); }
    std::vector<std::vector<std::string>> rows(const std::string& sql) const
    {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* statement = nullptr;
        if (db == nullptr || sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            return out;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row.emplace_back(text != nullptr
                                     ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, c)))
                                     : "<null>");
            }
            out.push_back(row);
        }
        sqlite3_finalize(statement);
        return out;
    }
    sqlite3* db = nullptr;
};

// The ids of the stored recordings of one folder.
inline std::set<std::string> storedIds(const std::string& folder)
{
    std::set<std::string> ids;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".wav")
            ids.insert(it->path().stem().string());
    return ids;
}

inline std::string shutdownOk(const std::string& databasePath)
{
    const auto rows = Database(databasePath).rows("SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'");
    return rows.size() == 1 ? rows[0][0] : "<missing>";
}

// How long a test waits for orld to exit once signalled: past the longest stop orld's own guard
// lets run (a stop still saving the recordings of hundreds of groups runs on, and takes far longer
// on a loaded machine), after which orld ends itself.
constexpr std::chrono::milliseconds orldStopLimit = std::chrono::milliseconds(OrlStopGuard::longestStopMs) + 60s;

// The index's rows and finished ones, as one text: what grows while orld works through the saves
// of what it recorded.
inline std::string indexProgress(const std::string& databasePath)
{
    const auto rows = Database(databasePath).rows("SELECT COUNT(*), SUM(in_progress = 0) FROM timeline_events");
    return rows.empty() ? std::string() : rows[0][0] + "/" + rows[0][1];
}

// Waits until the query's rows are complete as `complete` says and none of them is in progress (the
// column at inProgressColumn is "0"). The wait gives up once the index has not changed for limit: a
// flood's thousands of recordings are saved ahead of the rows awaited, which a loaded machine
// stretches to minutes. rows holds what the query gave last.
inline bool finishedRows(const std::string& databasePath, const std::string& sql,
                         std::vector<std::vector<std::string>>& rows,
                         const std::function<bool(const std::vector<std::vector<std::string>>&)>& complete,
                         size_t inProgressColumn = 1, std::chrono::milliseconds limit = eventuallyDefaultLimit)
{
    return eventuallyWhileProgressing(
        [&] {
            pollPause();
            rows = Database(databasePath).rows(sql);
            return complete(rows) && std::all_of(rows.begin(), rows.end(), [&](const std::vector<std::string>& row) {
                       return row.size() > inProgressColumn && row[inProgressColumn] == "0";
                   });
        },
        [&] { return indexProgress(databasePath); }, limit);
}

// Stops orld with SIGTERM: it must exit with 0, and within the longest stop its guard allows.
inline void stopCleanly(ChildProcess& orld)
{
    kill(orld.pid, SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    const int status = orld.wait(orldStopLimit);
    ASSERT_NE(-1, status) << "no exit within " << orldStopLimit.count() << " ms of SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(OrlStopGuard::maxStopMs))
        << "the stop ran to the end its guard allows";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Waits until the query gives at least count rows and none of them is in progress, then stops
// orld cleanly (stopCleanly).
inline void finishedRowsThenStop(ChildProcess& orld, const std::string& databasePath, const std::string& sql,
                                 std::vector<std::vector<std::string>>& rows, size_t count = 1,
                                 size_t inProgressColumn = 1, std::chrono::milliseconds limit = eventuallyDefaultLimit)
{
    const bool finished = finishedRows(
        databasePath, sql, rows, [&](const std::vector<std::vector<std::string>>& r) { return r.size() >= count; },
        inProgressColumn, limit);
    ASSERT_TRUE(finished) << rows.size() << " rows, " << count << " finished ones awaited";
    stopCleanly(orld);
}

} // namespace OrldHarness
