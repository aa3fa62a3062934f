// The least a recorder of many talk groups has to do, as a yardstick for orld on the same load:
// one epoll thread reads every group's socket with recvmmsg, follows each group's transmission
// (RTP with the talker header extension, G.711 mu-law), and hands a finished one to two writer
// threads. A writer makes a WAV, signs it (SHA-256 with the key it is given, the bench's choice of
// EC P-256 or RSA-2048, as orld's identity; the signature in a chunk of its own), writes it under a
// temporary name in its group's folder (made, and its parent synced, on the group's first
// recording, as orld keeps one folder per group), syncs it, renames it, syncs the folder and adds
// one row to an SQLite index in WAL mode.
//
// Bench only: runs in a child process of the benchmark until SIGTERM, then finishes what it holds
// and exits 0.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace MinimalRecorder {

struct Group {
    std::string address;
    uint16_t port = 0;
};

namespace detail {

inline int16_t decodeMuLaw(uint8_t code)
{
    code = static_cast<uint8_t>(~code);
    const int sign = code & 0x80;
    const int exponent = (code >> 4) & 0x07;
    const int mantissa = code & 0x0F;
    const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return static_cast<int16_t>(sign != 0 ? -magnitude : magnitude);
}

struct Finished {
    size_t group = 0;
    uint32_t txId = 0;
    std::vector<int16_t> samples;
};

// What one group is receiving.
struct Stream {
    bool active = false;
    uint32_t ssrc = 0;
    uint32_t txId = 0;
    uint32_t endedSsrc = 0; // trailers after the end belong to a finished transmission
    bool ended = false;
    std::chrono::steady_clock::time_point last{};
    std::vector<int16_t> samples;
};

inline void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put16(std::string& out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

class Writers {
public:
    Writers(std::string directory, EVP_PKEY* key) : directory(std::move(directory)), key(key)
    {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { run(); });
    }
    ~Writers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        for (std::thread& t : threads)
            t.join();
    }
    void push(Finished finished)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(finished));
        }
        wake.notify_one();
    }

private:
    void run()
    {
        sqlite3* db = nullptr;
        sqlite3_open((directory + "/index.sqlite").c_str(), &db);
        sqlite3_busy_timeout(db, 10000);
        // Rows as durable as orld's: a commit is synced with the log's checkpoint, not each on its
        // own (the files are synced, and a lost row comes back from its file).
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS "
                     "recordings(tx_id INTEGER, grp INTEGER, samples INTEGER, path TEXT)",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO recordings VALUES(?, ?, ?, ?)", -1, &insert, nullptr);
        for (;;) {
            Finished item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return done || !queue.empty(); });
                if (queue.empty())
                    break;
                item = std::move(queue.front());
                queue.pop_front();
            }
            const std::string path = write(item);
            sqlite3_bind_int64(insert, 1, item.txId);
            sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(item.group));
            sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(item.samples.size()));
            sqlite3_bind_text(insert, 4, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }

    std::string write(const Finished& item)
    {
        const uint32_t dataBytes = static_cast<uint32_t>(item.samples.size() * 2);
        std::string wav = "RIFF";
        put32(wav, 0); // filled below
        wav += "WAVEfmt ";
        put32(wav, 16);
        put16(wav, 1);
        put16(wav, 1);
        put32(wav, 8000);
        put32(wav, 16000);
        put16(wav, 2);
        put16(wav, 16);
        wav += "data";
        put32(wav, dataBytes);
        wav.append(reinterpret_cast<const char*>(item.samples.data()), dataBytes);

        unsigned char signature[512];
        size_t signatureLength = sizeof(signature);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) != 1
            || EVP_DigestSign(context, signature, &signatureLength, reinterpret_cast<const unsigned char*>(wav.data()),
                              wav.size())
                   != 1)
            signatureLength = 0;
        EVP_MD_CTX_free(context);
        wav += "sign";
        put32(wav, static_cast<uint32_t>(signatureLength));
        wav.append(reinterpret_cast<const char*>(signature), signatureLength);
        const uint32_t riffBytes = static_cast<uint32_t>(wav.size() - 8);
        std::memcpy(&wav[4], &riffBytes, 4);

        const std::string folder = groupFolder(item.group);
        char name[96];
        std::snprintf(name, sizeof(name), "/g%zu-%u.wav", item.group, item.txId);
        const std::string final = folder + name;
        const std::string temporary = final + ".part";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            size_t written = 0;
            while (written < wav.size()) {
                const ssize_t n = ::write(fd, wav.data() + written, wav.size() - written);
                if (n <= 0)
                    break;
                written += static_cast<size_t>(n);
            }
            ::fsync(fd);
            ::close(fd);
            ::rename(temporary.c_str(), final.c_str());
            syncDirectory(folder);
        }
        return final;
    }

    static void syncDirectory(const std::string& path)
    {
        const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

    // The group's folder, made on its first recording.
    std::string groupFolder(size_t group)
    {
        std::string folder = directory + "/wav/g" + std::to_string(group);
        {
            std::lock_guard<std::mutex> lock(foldersMutex);
            if (folders.count(group) != 0)
                return folder;
        }
        if (::mkdir(folder.c_str(), 0700) == 0)
            syncDirectory(directory + "/wav");
        std::lock_guard<std::mutex> lock(foldersMutex);
        folders.insert(group);
        return folder;
    }

    std::string directory;
    EVP_PKEY* key;
    std::mutex foldersMutex;
    std::unordered_set<size_t> folders; // guarded by foldersMutex: the groups whose folder exists
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Finished> queue;
    bool done = false;
    std::vector<std::thread> threads;
};

// The talker header extension: (flags, transmission id) when the packet carries it.
inline bool talkerHeader(const uint8_t* p, size_t length, size_t& payloadAt, uint16_t& flags, uint32_t& txId,
                         bool& hasHeader)
{
    if (length < 12 || (p[0] >> 6) != 2)
        return false;
    size_t at = 12 + 4u * (p[0] & 0x0F);
    hasHeader = false;
    if ((p[0] & 0x10) != 0) {
        if (length < at + 4)
            return false;
        const uint16_t profile = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
        const size_t words = static_cast<size_t>(p[at + 2] << 8 | p[at + 3]);
        if (length < at + 4 + 4 * words)
            return false;
        if (profile == 0x0778 && words >= 10) {
            flags = static_cast<uint16_t>(p[at + 4] << 8 | p[at + 5]);
            const uint8_t* id = p + at + 4 + 36;
            txId = static_cast<uint32_t>(id[0]) << 24 | static_cast<uint32_t>(id[1]) << 16
                   | static_cast<uint32_t>(id[2]) << 8 | id[3];
            hasHeader = true;
        }
        at += 4 + 4 * words;
    }
    payloadAt = at;
    return true;
}

} // namespace detail

// Runs until SIGTERM (blocked here and taken through a signalfd); 0 when every socket joined.
// Makes the file readyPath once every group is joined.
inline int run(const std::vector<Group>& groups, const std::string& directory, EVP_PKEY* key,
               const std::string& readyPath)
{
    using namespace detail;
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    const int signals = signalfd(-1, &terminate, SFD_CLOEXEC);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> sockets;
    for (size_t i = 0; i < groups.size(); ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1, off = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(groups[i].port);
        ip_mreq membership{};
        inet_pton(AF_INET, groups[i].address.c_str(), &membership.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0
            || setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0)
            return 1;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        sockets.push_back(fd);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = groups.size();
    epoll_ctl(epoll, EPOLL_CTL_ADD, signals, &event);

    std::vector<Stream> streams(groups.size());
    Writers writers(directory, key);
    const int ready = ::open(readyPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (ready >= 0)
        ::close(ready);
    auto finish = [&](size_t group) {
        Stream& s = streams[group];
        if (s.active)
            writers.push({group, s.txId, std::move(s.samples)});
        s.samples = {};
        s.active = false;
    };

    constexpr int batch = 32;
    std::vector<mmsghdr> messages(batch);
    std::vector<iovec> parts(batch);
    std::vector<std::array<uint8_t, 2048>> slots(batch);
    std::vector<epoll_event> events(256);
    auto lastSweep = std::chrono::steady_clock::now();
    for (bool running = true; running;) {
        const int readyCount = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 500);
        const auto now = std::chrono::steady_clock::now();
        for (int e = 0; e < readyCount; ++e) {
            const size_t group = events[e].data.u64;
            if (group == groups.size()) {
                running = false;
                continue;
            }
            for (;;) {
                for (int i = 0; i < batch; ++i) {
                    parts[i] = {slots[i].data(), slots[i].size()};
                    messages[i].msg_hdr = {};
                    messages[i].msg_hdr.msg_iov = &parts[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                const int count = recvmmsg(sockets[group], messages.data(), batch, MSG_DONTWAIT, nullptr);
                for (int i = 0; i < count; ++i) {
                    const uint8_t* p = slots[i].data();
                    const size_t length = messages[i].msg_len;
                    size_t payloadAt = 0;
                    uint16_t flags = 0;
                    uint32_t txId = 0;
                    bool hasHeader = false;
                    if (!talkerHeader(p, length, payloadAt, flags, txId, hasHeader) || (p[1] & 0x7F) != 0)
                        continue;
                    const uint32_t ssrc = static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16
                                          | static_cast<uint32_t>(p[10]) << 8 | p[11];
                    Stream& s = streams[group];
                    if (s.ended && ssrc == s.endedSsrc)
                        continue;
                    if (!s.active || s.ssrc != ssrc) {
                        finish(group);
                        s.active = true;
                        s.ended = false;
                        s.ssrc = ssrc;
                        s.txId = txId;
                        s.samples.reserve(16000);
                    }
                    s.last = now;
                    if (hasHeader && (flags & 0x0002) != 0) {
                        s.ended = true;
                        s.endedSsrc = ssrc;
                        finish(group);
                        continue;
                    }
                    for (size_t k = payloadAt; k < length; ++k)
                        s.samples.push_back(decodeMuLaw(p[k]));
                }
                if (count < batch)
                    break;
            }
        }
        // Transmissions that stopped without their trailers.
        if (now - lastSweep > std::chrono::seconds(1)) {
            lastSweep = now;
            for (size_t g = 0; g < streams.size(); ++g)
                if (streams[g].active && now - streams[g].last > std::chrono::seconds(1))
                    finish(g);
        }
    }
    for (size_t g = 0; g < streams.size(); ++g)
        finish(g);
    for (int fd : sockets)
        ::close(fd);
    ::close(epoll);
    ::close(signals);
    return 0;
}

// Rows of the index the recorder made in directory; 0 when there is none.
inline size_t rows(const std::string& databasePath)
{
    sqlite3* db = nullptr;
    size_t count = 0;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM recordings", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            count = static_cast<size_t>(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

} // namespace MinimalRecorder
