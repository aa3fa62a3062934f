// The discovery manager's two SAP costs on "engineMainQ", the queue every datagram of the engine
// also waits on: a housekeeping pass in which 2,000 advertised groups fall due (scheduling, then
// building, digesting and handing over the datagrams they fill), and one received announcement of
// a full datagram (checks, digest, parsing, table update). Then the cost of a device's repeated
// SSDP NOTIFY and of a Cistech gateway's repeated channel announcement. Last, a device's description
// of 150,000 talk groups, which is read off the engine queue: what the queue could wait for meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/DiscoveryState.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/crypto/Digester.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/text/Encoding.hpp"

namespace {

class NullListener : public IDiscoveryListener {
public:
    void onAssetDiscovered(const char*, const char*, const char*) override {}
    void onAssetRediscovered(const char*, const char*, const char*) override {}
    void onAssetUndiscovered(const char*, const char*, const char*) override {}
    void onGroupDiscovered(const char*, const char*) override {}
    void onGroupRediscovered(const char*, const char*) override {}
    void onGroupUndiscovered(const char*, const char*) override {}
};

// Takes every packet and gives it back to its pool at once, counting.
class DroppingConnection : public IDatagramSocketConnection {
public:
    DroppingConnection() : IDatagramSocketConnection("bench", 0, nullptr, 0) {}
    bool start() override { return true; }
    bool stop() override { return true; }
    void enqueue(ReferencedBuffer*) override {}
    void send(IPooledPacket* packet) override
    {
        ++sent;
        releasePooledPacket(packet);
    }
    bool isQueueEmpty() override { return true; }
    int sent = 0;
};

struct Setup {
    Setup()
    {
        getLogger()->disable();
        manager = new DiscoveryManager(state);
        manager->addRef();
        manager->setListener(&listener);
        manager->setPacketAllocator(&packets);
        manager->setNodeId("{5A0C6B3E-34F0-4C55-9F59-1B2C3D4E5F60}");
        manager->setTool("Ostrel Engine 1.0.0");
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.sap.enabled = true;
        configuration.sap.interfaceName = "lo";
        configuration.sap.address.address = "224.2.127.254";
        configuration.sap.address.port = 9875;
        configuration.sap.advertising.enabled = true;
        configuration.sap.advertising.intervalMs = 2; // due again 1 ms after each pass
        manager->configure(&configuration);
        auto connection = std::make_unique<DroppingConnection>();
        sink = connection.get();
        manager->setSapConnectionForTesting(std::move(connection));
    }
    ~Setup()
    {
        manager->stop();
        manager->release();
    }
    DiscoveryState state;
    NullListener listener;
    PacketAllocator packets;
    DiscoveryManager* manager = nullptr;
    DroppingConnection* sink = nullptr;
};

void BM_HousekeepingWith2000DueAdverts(benchmark::State& state)
{
    Setup setup;
    for (int i = 0; i < 2000; ++i)
        setup.manager->advertiseGroup("GROUP-" + std::to_string(i), 1,
                                      "239.10." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                      5000 + i % 100, "239.10.0.1", 5000);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
        setup.manager->performHousekeeping();
    }
    state.counters["datagramsPerPass"] =
        benchmark::Counter(static_cast<double>(setup.sink->sent) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HousekeepingWith2000DueAdverts)->Unit(benchmark::kMicrosecond);

// A datagram as a peer sends it: as many group lines as fit in 1400 bytes, trailer and digest.
std::vector<unsigned char> fullAnnouncement()
{
    std::vector<std::string> lines;
    std::size_t size = 38 + 7 + 55 + 28 + 81;
    for (int i = 0; size < 1380; ++i) {
        lines.push_back("a=ostrelgroup:PEER-GROUP-" + std::to_string(i) + " 1, 239.20.0." + std::to_string(i)
                        + " 6000 239.21.0." + std::to_string(i) + " 6001");
        size += lines.back().size() + 2;
    }
    lines.push_back("t=0 0");
    lines.push_back("a=ostrelnode:{7B1D2C3E-0000-4C55-9F59-1B2C3D4E5F61}");
    lines.push_back("a=tool:Ostrel Engine 1.0.0");
    Crypto::Digester digester;
    digester.init();
    digester.update(DiscoveryManager::sapDigestSeed, std::string(DiscoveryManager::sapDigestSeed).size());
    std::string text;
    for (const std::string& line : lines) {
        digester.update(line.data(), line.size());
        text += line + "\r\n";
    }
    digester.finalize();
    text += "a=ostreldigest:" + digester.digestHex() + "\r\n";
    std::vector<unsigned char> bytes(38 + text.size(), 0);
    bytes[0] = 0x20;
    const uint16_t crc = Utils::crc16Ccitt(text.data(), text.size());
    bytes[3] = static_cast<unsigned char>(crc >> 8);
    bytes[4] = static_cast<unsigned char>(crc);
    std::copy_n("application/vnd.vellumar.tpk", 28, bytes.begin() + 9);
    std::copy(text.begin(), text.end(), bytes.begin() + 38);
    return bytes;
}

void BM_ProcessFullSapAnnouncement(benchmark::State& state)
{
    Setup setup;
    const std::vector<unsigned char> datagram = fullAnnouncement();
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.manager->processSapPacket(datagram.data(), datagram.size()));
    state.SetLabel(std::to_string(datagram.size()) + " bytes, " + std::to_string(setup.manager->discoveredGroupCount())
                   + " groups");
}
BENCHMARK(BM_ProcessFullSapAnnouncement)->Unit(benchmark::kMicrosecond);

// What a device's repeated announcement costs on the engine queue: an SSDP NOTIFY of a device
// already known (reading, then only its deadline moves) and a Cistech gv1 announcement of a known
// channel (reading, the asset id's digest, the rediscovery report).
std::vector<unsigned char> ipv4Sender(const char* address)
{
    std::vector<unsigned char> bytes(sizeof(sockaddr_storage), 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    std::memcpy(bytes.data(), &in, sizeof(in));
    return bytes;
}

void BM_RepeatedSsdpNotify(benchmark::State& state)
{
    Setup setup;
    const std::string datagram = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
                                 "NTS: ssdp:alive\r\nSERVER: Linux/5.10 UPnP/1.0 device/1.0\r\n"
                                 "X-MIROLAN-ID: 6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f\r\nX-MIROLAN-CV: 12\r\n"
                                 "LOCATION: http://192.0.2.7:8080/config\r\nCACHE-CONTROL: max-age=1800\r\n\r\n";
    const std::vector<unsigned char> sender = ipv4Sender("192.0.2.7");
    const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.data());
    setup.manager->processSsdpPacket(bytes, datagram.size(), sender.data(), sender.size());
    for (auto _ : state)
        setup.manager->processSsdpPacket(bytes, datagram.size(), sender.data(), sender.size());
    state.SetLabel(std::to_string(datagram.size()) + " bytes, " + std::to_string(setup.manager->serviceCount())
                   + " service");
}
BENCHMARK(BM_RepeatedSsdpNotify)->Unit(benchmark::kMicrosecond);

void BM_RepeatedCistechAnnouncement(benchmark::State& state)
{
    Setup setup;
    std::string datagram(12, '\0');
    datagram += '\3';
    datagram += std::string("gv1\5_roip\4_tcp\5local", 20);
    datagram += std::string(13, '\0');
    datagram += "Channel Alpha-239.5.5.5-5000\"";
    const std::vector<unsigned char> sender = ipv4Sender("192.0.2.9");
    const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.data());
    for (auto _ : state)
        setup.manager->processCistechPacket(bytes, datagram.size(), sender.data(), sender.size());
    state.SetLabel(std::to_string(setup.manager->assetCount()) + " asset");
}
BENCHMARK(BM_RepeatedCistechAnnouncement)->Unit(benchmark::kMicrosecond);

// A Mirolan description of 150,000 minimal talk groups ({"type":1,"id":"G0x..."}): 4.05 MB.
std::string manyTalkGroups()
{
    std::string text = "{\"thingInfo\":{\"id\":\"dev-1\"},\"talkGroups\":[";
    char element[64];
    for (int i = 0; i < 150000; ++i) {
        std::snprintf(element, sizeof(element), "%s{\"type\":1,\"id\":\"G0x%05x\"}", i == 0 ? "" : ",", i);
        text += element;
    }
    return text + "]}";
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); its peak is reset by writing 5 to
// /proc/self/clear_refs.
long statusKb(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// The description taken into an empty assets table on this thread, as a fetch's thread takes it:
// its whole time (none of it on the engine queue), the longest another thread waited meanwhile for
// the discovery lock (what a task of the engine queue that needs it could wait: it takes the lock
// over and over), what was built and kept, and how far the process's resident memory rose.
void BM_DescriptionOf150000TalkGroups(benchmark::State& state)
{
    const std::string text = manyTalkGroups();
    int64_t longestWaitNs = 0;
    long peakGrowthKb = 0;
    std::size_t built = 0;
    std::size_t keptBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<Setup>();
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKb("VmRSS");
        std::atomic<bool> done{false};
        std::thread probe([&] {
            while (!done.load()) {
                const auto asked = std::chrono::steady_clock::now();
                {
                    std::lock_guard<std::recursive_mutex> hold(setup->state.lock());
                }
                const int64_t waited =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked)
                        .count();
                longestWaitNs = std::max(longestWaitNs, waited);
                std::this_thread::yield();
            }
        });
        state.ResumeTiming();
        setup->manager->processMirolanConfiguration(text, "dev-1");
        state.PauseTiming();
        done = true;
        probe.join();
        peakGrowthKb = std::max(peakGrowthKb, statusKb("VmHWM") - before);
        built = setup->state.groupsBuilt();
        keptBytes = setup->manager->assetBytes();
        setup.reset();
        state.ResumeTiming();
    }
    state.counters["longestLockWaitMs"] = benchmark::Counter(static_cast<double>(longestWaitNs) / 1e6);
    state.counters["groupsBuilt"] = benchmark::Counter(static_cast<double>(built));
    state.counters["keptMB"] = benchmark::Counter(static_cast<double>(keptBytes) / 1e6);
    state.counters["peakRssGrowthMB"] = benchmark::Counter(static_cast<double>(peakGrowthKb) / 1024.0);
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DescriptionOf150000TalkGroups)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
