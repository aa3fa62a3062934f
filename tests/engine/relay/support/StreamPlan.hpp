// What a test relay sends on its streams by itself, in real time: whole transmissions and short
// spoofed sources, each on the stream of a server token from a given moment. A test writes the plan
// to a file; the relay program plays it, so that thousands of streams go out at their pace without a
// command a datagram. Every source is drawn from its seed, so the test knows what each one sent.
//
// A line of the file: "<ms from the start> <server token> <seed> <packets>", packets 0 for a whole
// transmission (its frames every 20 ms, then its trailers), N for a spoof: the first N datagrams of
// a transmission, back to back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/talker/SendTimes.hpp"
#include "tools/talker/Talker.hpp"

namespace StreamPlan {

struct Entry {
    std::int64_t atMs = 0;
    std::uint16_t serverToken = 0;
    std::uint32_t seed = 0;
    int packets = 0; // 0: the whole transmission
};

// The source an entry's seed stands for.
inline Talker::Transmission transmissionOf(std::uint32_t seed)
{
    std::mt19937 random(seed);
    return Talker::randomTransmission(random);
}

inline bool write(const std::string& path, const std::vector<Entry>& entries)
{
    std::ofstream out(path);
    for (const Entry& e : entries) {
        out << e.atMs << ' ' << e.serverToken << ' ' << e.seed << ' ' << e.packets << '\n';
    }
    return static_cast<bool>(out);
}

inline bool read(const std::string& path, std::vector<Entry>& entries)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    entries.clear();
    Entry e;
    while (in >> e.atMs >> e.serverToken >> e.seed >> e.packets) {
        if (e.atMs < 0 || e.packets < 0) {
            return false;
        }
        entries.push_back(e);
    }
    return in.eof();
}

// Plays the entries from now: every datagram due goes out as stream data (a relay message of op
// 9: the server token, then the datagram) in one batch per step, through send, which may hold the
// player up as long as the connection does. The number of datagrams sent; a failed send ends it.
// With times, each entry's send times (one SendTimes an entry, a stamp a datagram): after each
// batch, what mark() answers (the clock, unless the caller keeps another), for every datagram in it.
inline std::size_t play(const std::vector<Entry>& entries,
                        const std::function<bool(const std::vector<unsigned char>&)>& send,
                        std::vector<Talker::SendTimes>* times = nullptr, const std::function<std::int64_t()>& mark = {})
{
    struct Due {
        std::int64_t atMs;
        std::uint32_t entry;
        std::uint32_t k;
    };
    std::vector<Talker::Transmission> sources;
    std::vector<Due> due;
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const Entry& e = entries[n];
        sources.push_back(transmissionOf(e.seed));
        const Talker::Transmission& t = sources.back();
        const std::size_t count =
            e.packets == 0 ? Talker::datagramCount(t)
                           : std::min<std::size_t>(static_cast<std::size_t>(e.packets), Talker::datagramCount(t));
        for (std::size_t k = 0; k < count; ++k) {
            const std::int64_t step =
                e.packets == 0 ? static_cast<std::int64_t>(std::min<std::size_t>(k, t.frames)) : 0;
            due.push_back({e.atMs + step * Talker::framePeriod.count(), static_cast<std::uint32_t>(n),
                           static_cast<std::uint32_t>(k)});
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.atMs < b.atMs; });
    if (times != nullptr) {
        // Room for every stamp before the first send.
        times->assign(entries.size(), Talker::SendTimes());
        std::vector<std::size_t> counts(entries.size(), 0);
        for (const Due& d : due) {
            ++counts[d.entry];
        }
        for (std::size_t n = 0; n < entries.size(); ++n) {
            (*times)[n].reserve(counts[n]);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> batch;
    std::vector<std::uint8_t> datagram;
    std::size_t sent = 0;
    std::size_t next = 0;
    while (next < due.size()) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(due[next].atMs));
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        batch.clear();
        std::size_t inBatch = 0;
        const std::size_t first = next;
        for (; next < due.size() && due[next].atMs <= elapsed; ++next) {
            const Talker::Transmission& t = sources[due[next].entry];
            datagram.resize(Talker::maxDatagramBytes(t));
            datagram.resize(Talker::writeDatagram(t, due[next].k, datagram.data()));
            const std::size_t length = 2 + datagram.size();
            const std::uint16_t token = entries[due[next].entry].serverToken;
            const unsigned char head[] = {1,
                                          0,
                                          0,
                                          9,
                                          0,
                                          0,
                                          0,
                                          0,
                                          static_cast<unsigned char>(length >> 8),
                                          static_cast<unsigned char>(length),
                                          static_cast<unsigned char>(token >> 8),
                                          static_cast<unsigned char>(token)};
            batch.insert(batch.end(), head, head + sizeof head);
            batch.insert(batch.end(), datagram.begin(), datagram.end());
            ++inBatch;
        }
        if (!send(batch)) {
            return sent;
        }
        if (times != nullptr) {
            const std::int64_t stamp = mark ? mark() : Talker::SendTimes::now();
            for (std::size_t d = first; d < next; ++d) {
                (*times)[due[d].entry].sentAt(1, stamp);
            }
        }
        sent += inBatch;
    }
    return sent;
}

// The send times of a played plan as a file: a line an entry, its count of stamps, then each.
inline bool writeTimes(const std::string& path, const std::vector<Talker::SendTimes>& times)
{
    std::ofstream out(path);
    for (const Talker::SendTimes& t : times) {
        out << t.size();
        for (std::size_t k = 0; k < t.size(); ++k) {
            out << ' ' << t.at(k);
        }
        out << '\n';
    }
    return static_cast<bool>(out);
}

inline bool readTimes(const std::string& path, std::vector<Talker::SendTimes>& times)
{
    std::ifstream in(path);
    times.clear();
    std::size_t count = 0;
    while (in >> count) {
        times.emplace_back(count);
        for (std::size_t k = 0; k < count; ++k) {
            std::int64_t stamp = 0;
            if (!(in >> stamp)) {
                return false;
            }
            times.back().sentAt(1, stamp);
        }
    }
    return in.eof();
}

} // namespace StreamPlan
