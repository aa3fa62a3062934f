// orld_many_talker: one G.711 talker per group on many groups at once, as the recorder's runs under
// load need them.
//   orld_many_talker <groups> <seconds>
// Group i talks on 239.20.<i / 250>.<i % 250 + 1>, port 30000 + i (the addressing of the
// many-groups benchmark): transmissions of 2 s with trailers and a pause of 1 s, the groups
// staggered over the first second, each 20 ms tick sent as sendmmsg batches over a sending thread
// per 1,500 groups. No transmission begins after <seconds>; the ones under way are finished. Prints
// one line of figures: transmissions finished, samples in them, datagrams scheduled and sent, and
// the time it took against the nominal time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/talker/Talker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int framesPerTransmission = 100;
constexpr int pauseFrames = 50;
constexpr size_t groupsPerSender = 1500;

struct GroupTalker {
    sockaddr_in destination{};
    std::vector<std::vector<uint8_t>> datagrams;
    long startTick = 0;
    bool done = false;
};

class SenderPool {
public:
    explicit SenderPool(size_t groups)
        : senders((groups + groupsPerSender - 1) / groupsPerSender), batches(senders.size()),
          destinations(senders.size())
    {
        for (auto& s : senders)
            s = std::make_unique<Talker::Sender>("127.0.0.1");
    }
    bool ok() const
    {
        return std::all_of(senders.begin(), senders.end(), [](const auto& s) { return s->ok(); });
    }
    void clear()
    {
        for (size_t i = 0; i < senders.size(); ++i) {
            batches[i].clear();
            destinations[i].clear();
        }
    }
    // One group always goes through the same sender, which keeps its datagrams in order.
    void add(size_t group, const std::vector<uint8_t>* datagram, const sockaddr_in& to)
    {
        batches[group / groupsPerSender].push_back(datagram);
        destinations[group / groupsPerSender].push_back(to);
    }
    size_t send()
    {
        std::vector<size_t> sent(senders.size(), 0);
        std::vector<std::thread> threads;
        for (size_t i = 1; i < senders.size(); ++i)
            threads.emplace_back([&, i] { sent[i] = senders[i]->sendBatch(batches[i], destinations[i]); });
        sent[0] = senders[0]->sendBatch(batches[0], destinations[0]);
        for (std::thread& t : threads)
            t.join();
        size_t total = 0;
        for (size_t n : sent)
            total += n;
        return total;
    }

private:
    std::vector<std::unique_ptr<Talker::Sender>> senders;
    std::vector<std::vector<const std::vector<uint8_t>*>> batches;
    std::vector<std::vector<sockaddr_in>> destinations;
};

} // namespace

int main(int argc, char** argv)
{
    const long groups = argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
    const double seconds = argc == 3 ? std::strtod(argv[2], nullptr) : 0;
    if (groups < 1 || groups > 30000 || !(seconds > 0 && seconds < 86400)) {
        std::fprintf(stderr, "usage: %s <groups (1..30000)> <seconds>\n", argv[0]);
        return 2;
    }
    SenderPool pool(static_cast<size_t>(groups));
    if (!pool.ok()) {
        std::perror("socket");
        return 1;
    }
    std::mt19937 random(std::random_device{}());
    std::vector<GroupTalker> talkers(static_cast<size_t>(groups));
    const auto next = [&](GroupTalker& g, long tick) {
        Talker::Transmission t = Talker::randomTransmission(random);
        t.frames = framesPerTransmission;
        g.datagrams = Talker::datagrams(t);
        g.startTick = tick;
    };
    for (size_t i = 0; i < talkers.size(); ++i) {
        const std::string address =
            "239.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        talkers[i].destination = Talker::Sender::destination(address.c_str(), static_cast<uint16_t>(30000 + i));
        next(talkers[i], static_cast<long>(i % 50));
    }
    const long lastStartTick = static_cast<long>(seconds * 1000) / 20;
    unsigned long long transmissions = 0, scheduled = 0, sent = 0;
    const auto start = Clock::now();
    long tick = 0;
    std::vector<size_t> finishing;
    for (size_t running = talkers.size(); running > 0; ++tick) {
        std::this_thread::sleep_until(start + tick * Talker::framePeriod);
        pool.clear();
        finishing.clear();
        for (size_t i = 0; i < talkers.size(); ++i) {
            GroupTalker& g = talkers[i];
            const long frame = tick - g.startTick;
            if (g.done || frame < 0)
                continue;
            if (frame < framesPerTransmission) {
                pool.add(i, &g.datagrams[static_cast<size_t>(frame)], g.destination);
                ++scheduled;
                continue;
            }
            for (size_t k = framesPerTransmission; k < g.datagrams.size(); ++k) {
                pool.add(i, &g.datagrams[k], g.destination);
                ++scheduled;
            }
            ++transmissions;
            if (tick + 1 + pauseFrames > lastStartTick) {
                g.done = true;
                --running;
            } else {
                finishing.push_back(i);
            }
        }
        sent += pool.send();
        // Only once sent: the batches point into the datagrams.
        for (size_t i : finishing)
            next(talkers[i], tick + 1 + pauseFrames);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("transmissions=%llu samples=%llu scheduled=%llu sent=%llu secs=%.1f nominal_secs=%.1f\n",
                transmissions, transmissions * framesPerTransmission * 160ull, scheduled, sent, elapsed,
                tick * 0.02);
    return 0;
}
