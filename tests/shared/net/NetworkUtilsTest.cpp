// Network utilities. Everything that looks at interfaces or sends a datagram runs in a child
// process inside network and mount namespaces of its own, so the machine's interfaces, routes
// and resolver are never touched.
#include "shared/net/NetworkUtils.hpp"

#include "shared/text/Clock.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/UnreachableRoute.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace NetworkUtilsTests {

namespace {

// Runs a command of the test's own (interface set-up inside the namespace).
void runCommand(const std::string& command)
{
    // The command's output is thrown away, so the command text is all that a failure shows. The
    // ASSERT leaves this helper only: the calling test goes on with the next command, and later
    // checks may fail as a consequence.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(0, status) << command;
}

// Builds a record by hand, so that the selection rules can be tested without real interfaces. The
// family is 2 for IPv4 or 23 for IPv6, not the platform's number. The default flags describe a
// record that qualifies as a default interface; a case switches off just the property it is about.
NetworkInterfaceInfo makeNic(const char* name, const char* friendlyName, int family, const char* address,
                             bool available = true, bool loopback = false, bool multicast = true)
{
    NetworkInterfaceInfo nic;
    nic.setName(name);
    nic.setFriendlyName(friendlyName);
    nic.family = family;
    nic.setAddress(address);
    nic.available = available;
    nic.isLoopback = loopback;
    nic.supportsMulticast = multicast;
    return nic;
}

// An interface has one record per address, so the size of the result is the number of addresses of
// that family. The order of the input is kept, which lets callers check which address comes first.
std::vector<NetworkInterfaceInfo> recordsOf(const std::vector<NetworkInterfaceInfo>& nics, const char* name, int family)
{
    std::vector<NetworkInterfaceInfo> found;
    for (const NetworkInterfaceInfo& nic : nics) {
        if (std::strcmp(nic.name, name) == 0 && nic.family == family) {
            found.push_back(nic);
        }
    }
    return found;
}

std::string upper(std::string text)
{
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, and a plain char can be
        // negative, hence the cast to unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// What "ip" reports as the interface's link-layer address, upper-cased.
std::string ipHardwareAddress(const std::string& interface)
{
    FILE* pipe = popen(("ip -o link show dev " + interface).c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    // The -o option makes ip print the whole record on one line, so a single fgets gets the
    // link-layer address too.
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    const std::string text = read ? line : "";
    const size_t at = text.find("link/ether ");
    // "link/ether " is 11 characters long, and the address after it is 17: six pairs of hex digits
    // and five colons. A link of another type, such as loop-back, lacks that marker and gives an
    // empty string.
    return at == std::string::npos ? std::string() : upper(text.substr(at + 11, 17));
}

// Carrier changes reach the interface flags asynchronously; wait until name is available.
bool waitUntilAvailable(const char* name)
{
    // The deadline uses the monotonic clock, so setting the system time cannot shorten or stretch
    // it. With 50 ms between looks there are at most about 100 of them before the function returns
    // false, which callers have to assert on.
    const int64_t giveUpMs = Utils::getMonotonicMs() + 5000;
    while (Utils::getMonotonicMs() < giveUpMs) {
        for (const NetworkInterfaceInfo& nic : Utils::getNetworkInterfaces()) {
            if (std::strcmp(nic.name, name) == 0 && nic.available) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int intOption(int socket, int level, int option)
{
    // A value none of the options read here takes, so a failed getsockopt cannot look like an
    // expected result. The check is an EXPECT because ASSERT macros can be used only in functions
    // that return void.
    int value = -12345;
    socklen_t length = sizeof(value);
    EXPECT_EQ(0, getsockopt(socket, level, option, &value, &length)) << std::strerror(errno);
    return value;
}

} // namespace

TEST(NetworkUtils, ClassifiesAddresses)
{
    struct Case {
        const char* text;
        int kind;
        int family;
    };
    const Case cases[] = {
        {"224.0.0.1", Utils::addressKindIpv4Multicast, 2},
        {"239.255.255.255", Utils::addressKindIpv4Multicast, 2},
        {"223.255.255.255", Utils::addressKindIpv4Unicast, 2},
        {"240.0.0.1", Utils::addressKindIpv4Unicast, 2},
        {"255.255.255.255", Utils::addressKindIpv4Unicast, 2},
        {"10.1.2.3", Utils::addressKindIpv4Unicast, 2},
        {"ff02::1", Utils::addressKindIpv6Multicast, 23},
        {"::1", Utils::addressKindIpv6Unicast, 23},
        {"fe80::1", Utils::addressKindIpv6Unicast, 23},
        {"example.test", Utils::addressKindNone, -1},
        {"", Utils::addressKindNone, -1},
        {"1.2.3", Utils::addressKindNone, -1},
        {"1.2.3.256", Utils::addressKindNone, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kind, Utils::classifyAddress(c.text)) << c.text;
        EXPECT_EQ(c.family, Utils::addressFamilyOf(c.text)) << c.text;
        // For an address exactly one of these two is true; for a text that is no address both are
        // false, matching the family -1.
        EXPECT_EQ(c.family == 2, Utils::isIpv4Address(c.text)) << c.text;
        EXPECT_EQ(c.family == 23, Utils::isIpv6Address(c.text)) << c.text;
    }
    EXPECT_EQ(Utils::addressKindNone, Utils::classifyAddress(nullptr));
    EXPECT_EQ(-1, Utils::addressFamilyOf(nullptr));
}

TEST(NetworkUtils, LoopbackAddressAndFamilyValues)
{
    EXPECT_STREQ("127.0.0.1", Utils::loopbackAddressForFamily(2));
    EXPECT_STREQ("::1", Utils::loopbackAddressForFamily(23));
    EXPECT_EQ(nullptr, Utils::loopbackAddressForFamily(AF_INET6)); // the platform's 10 is not a family value
    EXPECT_EQ(AF_INET, Utils::toNativeFamily(2));
    EXPECT_EQ(AF_INET6, Utils::toNativeFamily(23));
    EXPECT_EQ(23, Utils::fromNativeFamily(AF_INET6));
    // An unknown native family gives 0, whereas addressFamilyOf gives -1 for a text that is no
    // address. Code that tests for failure has to use the right one of the two.
    EXPECT_EQ(0, Utils::fromNativeFamily(AF_UNIX));
}

TEST(NetworkUtils, AddressesTextJoinsWithCommaSpace)
{
    NetworkInterfaceInfo nic;
    EXPECT_EQ("", nic.addressesText());
    // The empty entry keeps its place and both of its separators, so the text still shows three
    // positions.
    nic.addresses = {"10.0.0.1", "", "fe80::1"};
    EXPECT_EQ("10.0.0.1, , fe80::1", nic.addressesText());
}

TEST(NetworkUtils, LongTextsAreCutToTheirFields)
{
    NetworkInterfaceInfo nic;
    // Both texts are longer than what is kept. That strlen stops at 255 and 127 also shows that
    // the cut texts are still terminated.
    nic.setName(std::string(300, 'n').c_str());
    nic.setAddress(std::string(200, 'a').c_str());
    EXPECT_EQ(255u, std::strlen(nic.name));
    EXPECT_EQ(127u, std::strlen(nic.address));
}

TEST(NetworkUtils, NicSelectionRules)
{
    // The order of the records is part of the test. "nomc0" carries the friendly name "eth" and
    // stands before the interface really named "eth", so the selections below give different
    // answers depending on whether they need multicast and whether they prefer an exact name.
    const std::vector<NetworkInterfaceInfo> nics = {
        makeNic("lo", "lo", 2, "127.0.0.1", true, true),
        makeNic("down0", "down0", 2, "192.0.2.1", false),
        makeNic("nomc0", "eth", 2, "192.0.2.2", true, false, false),
        makeNic("eth", "Second", 2, "192.0.2.3"),
        makeNic("eth", "Second", 23, "2001:db8::3"),
        makeNic("empty", "empty", 2, ""),
        makeNic("empty", "empty", 2, "192.0.2.5"),
    };
    NetworkInterfaceInfo nic;

    // The first record that qualifies wins: lo is loop-back and down0 is not available, which
    // leaves nomc0. Once multicast is required, nomc0 drops out as well and the next IPv4 record,
    // "eth", is taken.
    ASSERT_TRUE(Utils::selectDefaultNic(nics, 2, false, nic));
    EXPECT_STREQ("nomc0", nic.name);
    ASSERT_TRUE(Utils::selectDefaultNic(nics, 2, true, nic));
    EXPECT_STREQ("eth", nic.name);
    ASSERT_TRUE(Utils::selectDefaultNic(nics, 23, true, nic));
    EXPECT_STREQ("2001:db8::3", nic.address);
    EXPECT_FALSE(Utils::selectDefaultNic({nics[0], nics[1]}, 2, false, nic)) << "loop-back and down never qualify";

    // findNic: an exact name anywhere wins over an earlier friendly-name match ...
    ASSERT_TRUE(Utils::selectNic(nics, "eth", 2, nic));
    EXPECT_STREQ("192.0.2.3", nic.address);
    // ... the friendly name is the fallback ...
    ASSERT_TRUE(Utils::selectNic(nics, "Second", 23, nic));
    EXPECT_STREQ("2001:db8::3", nic.address);
    // ... and a record of the other family never matches.
    EXPECT_FALSE(Utils::selectNic(nics, "down0", 23, nic));
    EXPECT_FALSE(Utils::selectNic(nics, "Eth", 2, nic)) << "names compare exactly";

    // getFirstIpForNicByName: name or friendly name in one pass, empty addresses passed over.
    std::string address;
    // Here a friendly name counts as much as a name, so nomc0, friendly name "eth", is reached
    // first and gives 192.0.2.2. selectNic above answers the same query with 192.0.2.3.
    ASSERT_TRUE(Utils::selectFirstIpForNic(nics, "eth", 2, address));
    EXPECT_EQ("192.0.2.2", address);
    ASSERT_TRUE(Utils::selectFirstIpForNic(nics, "empty", 2, address));
    EXPECT_EQ("192.0.2.5", address);
    EXPECT_FALSE(Utils::selectFirstIpForNic(nics, "lo", 23, address));
}

TEST(NetworkUtils, EnumeratesInterfacesOfANamespace)
{
    // The body builds on itself: create the links, bring them up, wait for carrier, take one
    // snapshot, then check it. An ASSERT that fails directly in the lambda leaves the lambda, so
    // the steps that depend on it are not run.
    IsolatedNetwork::run([] {
        // Only lo: nothing qualifies as default.
        NetworkInterfaceInfo nic;
        EXPECT_FALSE(Utils::getDefaultNic(2, false, nic));
        EXPECT_FALSE(Utils::getDefaultNic(23, false, nic));

        // x1: up but its peer is down, so not running. x2: running, multicast off. x3: running,
        // multicast on, a labelled second IPv4 address and an IPv6 address.
        runCommand("ip link add x1 type veth peer name y1");
        runCommand("ip link add x2 type veth peer name y2");
        runCommand("ip link add x3 type veth peer name y3");
        // The peers stay without IPv6 so that x3 is the only IPv6 candidate with multicast.
        for (const char* peer : {"y1", "y2", "y3"}) {
            // This has to happen before the peers are brought up. With IPv6 enabled they could get
            // link-local addresses of their own on coming up, and y2 or y3 could then be chosen
            // where x3 is expected.
            const std::string path = std::string("/proc/sys/net/ipv6/conf/") + peer + "/disable_ipv6";
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << path;
            ASSERT_EQ(1, write(fd, "1", 1)) << path;
            close(fd);
        }
        runCommand("ip addr add 192.0.2.1/24 dev x1");
        runCommand("ip link set x1 up");
        runCommand("ip link set x2 multicast off");
        runCommand("ip addr add 198.51.100.2/24 dev x2");
        runCommand("ip link set y2 up");
        runCommand("ip link set x2 up");
        runCommand("ip addr add 203.0.113.3/24 dev x3");
        runCommand("ip addr add 203.0.113.33/24 dev x3 label x3:1");
        // Without nodad the address would stay tentative while the kernel looks for duplicates, so
        // the checks would depend on timing.
        runCommand("ip -6 addr add 2001:db8::3/64 dev x3 nodad");
        runCommand("ip link set y3 up");
        runCommand("ip link set x3 up");
        // x1 is left out of the waiting because its peer y1 stays down, so it never gets a
        // carrier. Both waits must come before the snapshot below, or x2 and x3 could still be
        // recorded as not available.
        ASSERT_TRUE(waitUntilAvailable("x2"));
        ASSERT_TRUE(waitUntilAvailable("x3"));

        const std::vector<NetworkInterfaceInfo> nics = Utils::getNetworkInterfaces();

        const auto loopback = recordsOf(nics, "lo", 2);
        ASSERT_EQ(1u, loopback.size());
        EXPECT_STREQ("127.0.0.1", loopback[0].address);
        EXPECT_TRUE(loopback[0].isLoopback);
        EXPECT_STREQ("", loopback[0].hardwareAddress);
        ASSERT_EQ(1u, recordsOf(nics, "lo", 23).size());
        EXPECT_STREQ("::1", recordsOf(nics, "lo", 23)[0].address);

        const auto x1 = recordsOf(nics, "x1", 2);
        ASSERT_EQ(1u, x1.size());
        EXPECT_FALSE(x1[0].available);
        // No size check stands before this one, so at(0) is used: a missing record throws instead
        // of reading past the end of the vector.
        EXPECT_FALSE(recordsOf(nics, "x2", 2).at(0).supportsMulticast);

        const auto x3 = recordsOf(nics, "x3", 2);
        ASSERT_EQ(2u, x3.size()) << "the labelled address belongs to x3";
        EXPECT_STREQ("203.0.113.3", x3[0].address);
        EXPECT_STREQ("203.0.113.33", x3[1].address);
        // What belongs to the interface is repeated in the record of each address, not just in the
        // first. The list in addresses stays empty in these records, since each carries its own
        // single address.
        for (const NetworkInterfaceInfo& record : x3) {
            EXPECT_STREQ("x3", record.friendlyName);
            EXPECT_STREQ("x3", record.description);
            EXPECT_TRUE(record.available);
            EXPECT_FALSE(record.isLoopback);
            EXPECT_TRUE(record.supportsMulticast);
            EXPECT_EQ(ipHardwareAddress("x3"), record.hardwareAddress);
            EXPECT_TRUE(record.addresses.empty());
        }
        // ipHardwareAddress returns an empty string when it finds nothing, so the comparison above
        // would also hold for two empty strings. The length of 17 rules that out.
        EXPECT_EQ(17u, std::strlen(x3[0].hardwareAddress));

        // Within one interface the IPv4 records come before the IPv6 ones.
        size_t firstX3v6 = nics.size();
        size_t lastX3v4 = 0;
        for (size_t i = 0; i < nics.size(); ++i) {
            if (std::strcmp(nics[i].name, "x3") == 0) {
                if (nics[i].family == 2) {
                    lastX3v4 = i;
                } else {
                    firstX3v6 = std::min(firstX3v6, i);
                }
            }
        }
        EXPECT_LT(lastX3v4, firstX3v6);

        // Without the multicast condition x2 is enough, and it comes before x3. With the
        // condition, the next call has to pass over x2 because its multicast flag was switched off
        // above.
        ASSERT_TRUE(Utils::getDefaultNic(2, false, nic));
        EXPECT_STREQ("x2", nic.name) << "x1 is down, lo is loop-back";
        EXPECT_EQ(2, nic.family);
        ASSERT_TRUE(Utils::getDefaultNic(2, true, nic));
        EXPECT_STREQ("x3", nic.name);
        EXPECT_STREQ("203.0.113.3", nic.address);
        ASSERT_TRUE(Utils::getDefaultNic(23, true, nic));
        EXPECT_STREQ("x3", nic.name);
        EXPECT_EQ(23, nic.family);

        ASSERT_TRUE(Utils::findNic("lo", 23, nic));
        EXPECT_STREQ("::1", nic.address);
        EXPECT_EQ(23, nic.family);
        EXPECT_FALSE(Utils::findNic("y1", 2, nic)) << "y1 has no IPv4 address";
        EXPECT_FALSE(Utils::findNic("x3:1", 2, nic)) << "labels are not interfaces";

        std::string address;
        ASSERT_TRUE(Utils::getFirstIpForNicByName("x3", 2, address));
        EXPECT_EQ("203.0.113.3", address);
        ASSERT_TRUE(Utils::getFirstIpForNicByName("x3", 23, address));
        // x3 can hold a link-local address besides 2001:db8::3, and which of them comes first is
        // not fixed here, so just the family is checked.
        EXPECT_EQ(23, Utils::addressFamilyOf(address.c_str()));
    });
}

TEST(NetworkUtils, ResolvesNumericAddressesWithoutLookup)
{
    sockaddr_storage address;
    // Filled with a pattern, so that the zero expected in the last byte, index 127, can come only
    // from resolveAddress. The IPv4 address itself covers just the first 16 bytes.
    std::memset(&address, 0xAB, sizeof(address));
    // The result is the length of the address written: 16 for sockaddr_in, 28 for sockaddr_in6,
    // and -1 on failure. The family asked for is deliberately the other one, 23 for an IPv4 text;
    // a numeric address keeps its own family whatever is asked for.
    ASSERT_EQ(16, Utils::resolveAddress("192.0.2.10", 5000, &address, 23));
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    EXPECT_EQ(AF_INET, v4->sin_family);
    EXPECT_EQ(htons(5000), v4->sin_port);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ("192.0.2.10", inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)));
    EXPECT_EQ(0, reinterpret_cast<const unsigned char*>(&address)[127]) << "the rest of the storage is zeroed";

    ASSERT_EQ(28, Utils::resolveAddress("2001:db8::1", 443, &address, 2));
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    EXPECT_EQ(AF_INET6, v6->sin6_family);
    EXPECT_EQ(htons(443), v6->sin6_port);
    EXPECT_EQ(0u, v6->sin6_flowinfo);
    EXPECT_EQ(0u, v6->sin6_scope_id);
    EXPECT_STREQ("2001:db8::1", inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)));
}

TEST(NetworkUtils, EmptyHostFailsWithTheLogLine)
{
    ScopedCapturingLogger capture;
    sockaddr_storage address{};
    EXPECT_EQ(-1, Utils::resolveAddress("", 1, &address, 2));
    EXPECT_EQ(-1, Utils::resolveAddress(nullptr, 1, &address, 2));
    // Two calls, two lines: a null host is logged just like an empty one.
    EXPECT_EQ(2, capture.logger.count(ILogger::levelError, "IP", "failed to resolve address ''"));
}

TEST(NetworkUtils, ResolvesNamesThroughTheSystemResolver)
{
    IsolatedNetwork::run([] {
        // A name longer than 64 characters, and what cutting it would make: all resolve, so that
        // looking any of them up would succeed where refusing fails.
        const std::string longName = std::string(61, 'a') + ".test";
        IsolatedNetwork::replaceFile("/etc/hosts", "127.0.0.1 localhost\n192.0.2.7 dual.test\n2001:db8::7 dual.test\n"
                                                   "192.0.2.8 "
                                                       + longName + "\n192.0.2.9 " + longName.substr(0, 64) + " "
                                                       + longName.substr(0, 63) + "\n");
        // A name server on our own loop-back that never answers: lookups in DNS hang.
        // Its time-out is far past the lookup's own limit, so that a lookup which is not given up
        // stands out however busy the machine.
        IsolatedNetwork::replaceFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        // The socket is bound but never read. Queries are taken in without an answer and without a
        // refusal, which makes a lookup hang rather than fail. It has to stay open until the last
        // lookup is done.
        ScopedSocket server(AF_INET, SOCK_DGRAM);
        sockaddr_in bindAddress{};
        bindAddress.sin_family = AF_INET;
        bindAddress.sin_port = htons(53);
        bindAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(server.fd, reinterpret_cast<sockaddr*>(&bindAddress), sizeof(bindAddress)));

        ScopedCapturingLogger capture;
        sockaddr_storage address{};
        // dual.test has an address of each family, so the last argument decides which one comes
        // back: 23 gives the 28 byte IPv6 address, 2 the 16 byte IPv4 one.
        ASSERT_EQ(28, Utils::resolveAddress("dual.test", 7000, &address, 23));
        char text[INET6_ADDRSTRLEN];
        EXPECT_STREQ("2001:db8::7",
                     inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text)));
        EXPECT_EQ(htons(7000), reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        ASSERT_EQ(16, Utils::resolveAddress("dual.test", 7000, &address, 2));
        EXPECT_STREQ("192.0.2.7",
                     inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text)));

        // A name whose lookup hangs is given up after about 2.5 seconds, not after the name server's
        // 30.
        const int64_t started = Utils::getMonotonicMs();
        EXPECT_EQ(-1, Utils::resolveAddress("nothing-here.invalid", 7000, &address, 2));
        const int64_t elapsed = Utils::getMonotonicMs() - started;
        // The lower bound shows that the lookup really hung until its own limit, not that it
        // failed for some other reason. The upper bound leaves room for a slow machine and still
        // lies below the 30 seconds the name server setting allows.
        EXPECT_GE(elapsed, 2500);
        EXPECT_LT(elapsed, 20000);
        EXPECT_EQ(1,
                  capture.logger.count(ILogger::levelError, "IP", "failed to resolve address 'nothing-here.invalid'"));

        // A name longer than 64 characters is refused, never cut or looked up.
        EXPECT_EQ(-1, Utils::resolveAddress(longName.c_str(), 1, &address, 2));
        // The refusal is logged with the name in full length, so the log shows what the caller
        // passed.
        EXPECT_EQ(1, capture.logger.count(ILogger::levelError, "IP", "failed to resolve address '" + longName + "'"));
    });
}

TEST(NetworkUtils, UnreachableNameServerFailsQuickly)
{
    IsolatedNetwork::run([] {
        // Unlike in the test before, no socket is bound to port 53 here, so the loop-back refuses
        // the query and the resolver need not wait for an answer.
        IsolatedNetwork::replaceFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        ScopedCapturingLogger capture;
        sockaddr_storage address{};
        const int64_t started = Utils::getMonotonicMs();
        EXPECT_EQ(-1, Utils::resolveAddress("nothing-here.invalid", 1, &address, 23));
        // 2400 ms lies just below the 2500 ms at which a hanging lookup is given up, so passing
        // means that the resolver's own failure was reported without waiting for that limit.
        EXPECT_LT(Utils::getMonotonicMs() - started, 2400);
        EXPECT_EQ(1,
                  capture.logger.count(ILogger::levelError, "IP", "failed to resolve address 'nothing-here.invalid'"));
    });
}

// A send's own failure (a route marked unreachable, no route at all) is no report of an earlier
// datagram; a refusal the kernel kept for a connected socket is one, and the datagram goes after it.
TEST(NetworkUtils, SendDatagramTellsAnEarlierDatagramsReportFromItsOwnFailure)
{
    IsolatedNetwork::run([] {
        IsolatedNetwork::answerEveryRefusal();
        ASSERT_TRUE(UnreachableRoute::add("192.0.2.0", 24)) << std::strerror(errno);
        struct Case {
            const char* target;
            int error;
        };
        // The first target lies inside the route marked unreachable and gives EHOSTUNREACH. The
        // second matches no route at all and gives ENETUNREACH. Each gets a fresh, unconnected
        // socket, so no report of an earlier datagram can be pending on it.
        for (const Case& failing : {Case{"192.0.2.1", EHOSTUNREACH}, Case{"198.51.100.1", ENETUNREACH}}) {
            SCOPED_TRACE(failing.target);
            ScopedSocket sender(AF_INET, SOCK_DGRAM);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            ASSERT_EQ(1, inet_pton(AF_INET, failing.target, &to.sin_addr));
            // Set to -1 so that the 0 expected below proves that sendDatagram writes the value
            // even when the send fails.
            int earlier = -1;
            EXPECT_EQ(-1, Utils::sendDatagram(sender.fd, "x", 1, reinterpret_cast<sockaddr*>(&to), sizeof to, earlier));
            EXPECT_EQ(failing.error, errno);
            EXPECT_EQ(0, earlier) << "the send's own failure told as an earlier datagram's report";
        }

        sockaddr_storage closedPort{};
        {
            // Binding finds a port that is free, and leaving the scope closes it again. What
            // remains is an address on which nothing listens, so a datagram sent there is refused.
            ScopedSocket taken(AF_INET, SOCK_DGRAM);
            closedPort = bindLocal(taken.fd, AF_INET);
        }
        ScopedSocket sender(AF_INET, SOCK_DGRAM);
        // Linux hands an ICMP refusal back to a UDP socket by default only if it is connected.
        // Being connected is also why the sends below pass a null target with length 0.
        ASSERT_EQ(0, connect(sender.fd, reinterpret_cast<sockaddr*>(&closedPort), sizeof(sockaddr_in)));
        int earlier = -1;
        ASSERT_EQ(1, Utils::sendDatagram(sender.fd, "a", 1, nullptr, 0, earlier));
        EXPECT_EQ(0, earlier);
        // No events are asked for because poll reports an error condition regardless. Waiting for
        // it matters: the refusal comes asynchronously, and a second send made too early would
        // find nothing to report.
        pollfd refused{sender.fd, 0, 0};
        ASSERT_EQ(1, poll(&refused, 1, 20000)) << "the port's refusal never came";
        // The result and the report are about different datagrams: 1 is the length of "b", which
        // was sent, while earlier now holds the fate of "a".
        EXPECT_EQ(1, Utils::sendDatagram(sender.fd, "b", 1, nullptr, 0, earlier));
        EXPECT_EQ(ECONNREFUSED, earlier);
    });
}

TEST(NetworkUtils, SocketAddressFamilyByLocalAddressLength)
{
    ScopedSocket v4(AF_INET, SOCK_DGRAM);
    ScopedSocket v6(AF_INET6, SOCK_DGRAM);
    ScopedSocket local(AF_UNIX, SOCK_DGRAM);
    // None of the sockets is bound, so the family has to be found without a local port or address.
    // A socket of another family and a bad descriptor both give 0, and a caller cannot tell them
    // apart by the result.
    EXPECT_EQ(2, Utils::socketAddressFamily(v4.fd));
    EXPECT_EQ(23, Utils::socketAddressFamily(v6.fd));
    EXPECT_EQ(0, Utils::socketAddressFamily(local.fd));
    EXPECT_EQ(0, Utils::socketAddressFamily(-1));
}

TEST(NetworkUtils, BlockingAndReuse)
{
    ScopedSocket s(AF_INET, SOCK_DGRAM);
    // A new socket is blocking, so non-blocking mode is set first; otherwise the switch back to
    // blocking would have nothing to change. The address reuse checks below go from on to off for
    // the same reason.
    ASSERT_TRUE(Utils::setSocketBlocking(s.fd, false));
    EXPECT_NE(0, fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    ASSERT_TRUE(Utils::setSocketBlocking(s.fd, true));
    EXPECT_EQ(0, fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(Utils::setSocketBlocking(-1, true));

    ASSERT_TRUE(Utils::setSocketReuseAddress(s.fd, true));
    EXPECT_EQ(1, intOption(s.fd, SOL_SOCKET, SO_REUSEADDR));
    ASSERT_TRUE(Utils::setSocketReuseAddress(s.fd, false));
    EXPECT_EQ(0, intOption(s.fd, SOL_SOCKET, SO_REUSEADDR));
    EXPECT_FALSE(Utils::setSocketReuseAddress(-1, true));
}

TEST(NetworkUtils, TransmitPriorityMarksDscp)
{
    struct Case {
        int priority;
        int typeOfService;
    };
    // The DSCP fills the upper six bits of the byte, so 152 is 38 * 4 and 184 is 46 * 4. Priority
    // 0 leaves the byte at 0 and 1 gives 152; the values beyond 2 and below 0 tried here are
    // treated like 2.
    const Case cases[] = {{0, 0}, {1, 152}, {2, 184}, {7, 184}, {-1, 184}};
    ScopedCapturingLogger capture;
    for (const Case& c : cases) {
        ScopedSocket v4(AF_INET, SOCK_DGRAM);
        EXPECT_EQ(0, Utils::setSocketTransmitPriority(v4.fd, c.priority, nullptr, 0, nullptr));
        EXPECT_EQ(c.typeOfService, intOption(v4.fd, IPPROTO_IP, IP_TOS)) << "priority " << c.priority;

        ScopedSocket v6(AF_INET6, SOCK_DGRAM);
        EXPECT_EQ(0, Utils::setSocketTransmitPriority(v6.fd, c.priority, nullptr, 0, nullptr));
        EXPECT_EQ(c.typeOfService, intOption(v6.fd, IPPROTO_IPV6, IPV6_TCLASS)) << "priority " << c.priority;
    }
    // Three of the five rows end at 184 (2, 7 and -1), each with one IPv4 socket. Only priority 1
    // gives 152, so its IPv6 socket logs one line for each of the two options.
    EXPECT_EQ(3, capture.logger.count(ILogger::levelDebug, "QOS", "[IP_TOS] set ip tos to 184"));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelDebug, "QOS", "[IPV6_TCLASS] set ip tos to 152"));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelDebug, "QOS", "[IPV6_RECVTCLASS] set ip tos to 152"));

    // A failure is logged and does not stop the caller.
    EXPECT_EQ(0, Utils::setSocketTransmitPriority(-1, 2, nullptr, 0, nullptr));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelDebug, "QOS",
                                      "[IPV6_TCLASS] setsockopt setting ip tos to 184 failed with error, rc=9"));

    // No QoS flows on this platform: a handle is noted, the marking still applies.
    ScopedSocket v4(AF_INET, SOCK_DGRAM);
    // Any non-null pointer will do as a handle here; the check is that priority 1 still marks the
    // socket with 152.
    int fakeHandle = 0;
    EXPECT_EQ(0, Utils::setSocketTransmitPriority(v4.fd, 1, &fakeHandle, 0, nullptr));
    EXPECT_EQ(152, intOption(v4.fd, IPPROTO_IP, IP_TOS));
}

TEST(NetworkUtils, TtlSetsUnicastAndMulticastOptions)
{
    ScopedCapturingLogger capture;
    {
        ScopedSocket s(AF_INET, SOCK_DGRAM);
        // The default TTL is a system setting, so it is read first rather than assumed. A ttl of 0
        // must leave it as it was and still count as success.
        const int before = intOption(s.fd, IPPROTO_IP, IP_TTL);
        EXPECT_EQ(0, Utils::setSocketTtl(s.fd, 0)) << "ttl below 1 does nothing";
        EXPECT_EQ(before, intOption(s.fd, IPPROTO_IP, IP_TTL));
        // One call sets both the unicast and the multicast option. That matters because the kernel
        // keeps them apart, with multicast datagrams starting at a TTL of 1.
        EXPECT_EQ(0, Utils::setSocketTtl(s.fd, 7));
        EXPECT_EQ(7, intOption(s.fd, IPPROTO_IP, IP_TTL));
        EXPECT_EQ(7, intOption(s.fd, IPPROTO_IP, IP_MULTICAST_TTL));
    }
    {
        ScopedSocket s(AF_INET6, SOCK_DGRAM);
        EXPECT_EQ(0, Utils::setSocketTtl(s.fd, 9));
        EXPECT_EQ(9, intOption(s.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS));
        EXPECT_EQ(9, intOption(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS));
    }
    {
        // For stream sockets just the unicast option is checked, as TCP has no multicast; the call
        // must still report success.
        ScopedSocket s(AF_INET, SOCK_STREAM);
        EXPECT_EQ(0, Utils::setSocketTtl(s.fd, 5));
        EXPECT_EQ(5, intOption(s.fd, IPPROTO_IP, IP_TTL));
    }
    {
        ScopedSocket s(AF_INET6, SOCK_STREAM);
        EXPECT_EQ(0, Utils::setSocketTtl(s.fd, 6));
        EXPECT_EQ(6, intOption(s.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS));
    }
    {
        ScopedSocket s(AF_INET, SOCK_DGRAM);
        // The value goes to the kernel unchanged and comes back as rc=22, EINVAL. It is neither
        // cut to a byte nor lowered to 255, and unlike a bad priority above, the failure reaches
        // the caller as -1.
        EXPECT_EQ(-1, Utils::setSocketTtl(s.fd, 300)) << "beyond 255";
        EXPECT_EQ(1, capture.logger.count(ILogger::levelWarning, "TTL",
                                          "[IP_TTL] setting socket ttl to 300 failed with error, rc=22"));
    }
    ScopedSocket local(AF_UNIX, SOCK_DGRAM);
    EXPECT_EQ(-1, Utils::setSocketTtl(local.fd, 5));
    // One line carries the [IP_TTL] tag although the call set the multicast option too.
    EXPECT_EQ(1, capture.logger.count(ILogger::levelDebug, "TTL", "[IP_TTL] set socket ttl to 7"));
    EXPECT_EQ(1, capture.logger.count(ILogger::levelDebug, "TTL", "[IPV6_HOPLIMIT] set socket ttl to 9"));
}

TEST(NetworkUtils, PortsOutsideSixteenBitsAreRefusedNotCut)
{
    ScopedCapturingLogger capture;
    // Cut to 16 bits these would become usable ports: 70000 would turn into 4464, 65536 into 0,
    // and both -1 and 2147483647 into 65535. The caller would then talk to the wrong port without
    // noticing, so -1 is required for both families.
    for (int port : {70000, 65536, -1, 2147483647}) {
        SCOPED_TRACE(port);
        sockaddr_storage address{};
        EXPECT_EQ(-1, Utils::resolveAddress("192.0.2.10", port, &address, 2));
        EXPECT_EQ(-1, Utils::resolveAddress("2001:db8::1", port, &address, 23));
    }
    sockaddr_storage address{};
    // The two ends of the range, 65535 and 0, are still accepted.
    ASSERT_EQ(16, Utils::resolveAddress("192.0.2.10", 65535, &address, 2));
    EXPECT_EQ(htons(65535), reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    ASSERT_EQ(16, Utils::resolveAddress("192.0.2.10", 0, &address, 2));
}

TEST(NetworkUtils, DatagramLongerThanTheBufferIsAnError)
{
    IsolatedNetwork::run([] {
        ScopedSocket receiver(AF_INET, SOCK_DGRAM);
        const sockaddr_storage local = bindLocal(receiver.fd, AF_INET, true);
        ASSERT_EQ(AF_INET, local.ss_family);
        ASSERT_TRUE(Utils::setSocketPacketInfo(receiver.fd, true));
        ScopedSocket sender(AF_INET, SOCK_DGRAM);
        const auto* target = reinterpret_cast<const sockaddr*>(&local);
        // The text is shorter than the array and the rest is filled with zeros, so sizeof gives a
        // datagram of exactly 100 bytes.
        const char datagram[100] = "a hundred bytes";

        struct Case {
            int flags;
            const char* what;
        };
        // Without MSG_TRUNC the kernel returns the 10 bytes that fitted; with it, the full length
        // of 100, which is more than the buffer holds. Both must end as -1 with EMSGSIZE, so that
        // a caller neither takes a part for the whole nor reads beyond its buffer. A receive
        // consumes the datagram even when it was cut, so each round sends a new one.
        for (const Case& c : {Case{0, "plain"}, Case{MSG_TRUNC, "MSG_TRUNC"}}) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(100, sendto(sender.fd, datagram, sizeof(datagram), 0, target, sizeof(sockaddr_in)));
            char buffer[10];
            sockaddr_storage from;
            sockaddr_storage to;
            EXPECT_EQ(-1, Utils::recvFromWithDestination(receiver.fd, buffer, sizeof(buffer), c.flags, &from, &to));
            EXPECT_EQ(EMSGSIZE, Utils::getLastSocketError());
        }
        // A datagram that fills the buffer exactly is whole.
        ASSERT_EQ(100, sendto(sender.fd, datagram, sizeof(datagram), 0, target, sizeof(sockaddr_in)));
        char exact[100];
        EXPECT_EQ(100, Utils::recvFromWithDestination(receiver.fd, exact, sizeof(exact), 0, nullptr, nullptr));
    });
}

TEST(NetworkUtils, ReceiveReportsDestinationFromPacketInformation)
{
    IsolatedNetwork::run([] {
        // IPv4: bound to the wildcard, sent to 127.0.0.2: only the packet information can tell.
        ScopedSocket receiver(AF_INET, SOCK_DGRAM);
        const sockaddr_storage local = bindLocal(receiver.fd, AF_INET, true);
        ASSERT_EQ(AF_INET, local.ss_family);
        ASSERT_TRUE(Utils::setSocketPacketInfo(receiver.fd, true));

        ScopedSocket sender(AF_INET, SOCK_DGRAM);
        sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(&local);
        inet_pton(AF_INET, "127.0.0.2", &target.sin_addr);
        ASSERT_EQ(5, sendto(sender.fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)));

        char buffer[64];
        sockaddr_storage from;
        sockaddr_storage to;
        // The pattern makes sure that the family, address and port checked below were written by
        // this receive.
        std::memset(&to, 0xAB, sizeof(to));
        ASSERT_EQ(5, Utils::recvFromWithDestination(receiver.fd, buffer, sizeof(buffer), 0, &from, &to));
        EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
        char text[INET6_ADDRSTRLEN];
        ASSERT_EQ(AF_INET, to.ss_family);
        EXPECT_STREQ("127.0.0.2",
                     inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&to)->sin_addr, text, sizeof(text)));
        // Packet information carries an address but no port, so the port of the destination is
        // reported as 0.
        EXPECT_EQ(0, reinterpret_cast<sockaddr_in*>(&to)->sin_port);
        ASSERT_EQ(AF_INET, from.ss_family);
        // The sender was never bound; the kernel gave it a port with its first sendto, so its
        // address can be asked for only after that. Its own address part is still the wildcard,
        // which is why just the ports are compared.
        sockaddr_in senderAddress{};
        socklen_t length = sizeof(senderAddress);
        ASSERT_EQ(0, getsockname(sender.fd, reinterpret_cast<sockaddr*>(&senderAddress), &length));
        EXPECT_EQ(senderAddress.sin_port, reinterpret_cast<sockaddr_in*>(&from)->sin_port);

        // Null out-parameters are allowed.
        ASSERT_EQ(5, sendto(sender.fd, "again", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)));
        EXPECT_EQ(5, Utils::recvFromWithDestination(receiver.fd, buffer, sizeof(buffer), 0, nullptr, nullptr));

        // IPv6.
        ScopedSocket receiver6(AF_INET6, SOCK_DGRAM);
        const sockaddr_storage local6 = bindLocal(receiver6.fd, AF_INET6, true);
        ASSERT_EQ(AF_INET6, local6.ss_family);
        ASSERT_TRUE(Utils::setSocketPacketInfo(receiver6.fd, true));
        ScopedSocket sender6(AF_INET6, SOCK_DGRAM);
        sockaddr_in6 target6 = *reinterpret_cast<const sockaddr_in6*>(&local6);
        // The receiver's own address is the wildcard, so the destination is set to ::1 and only
        // the port is kept from it.
        target6.sin6_addr = in6addr_loopback;
        ASSERT_EQ(3, sendto(sender6.fd, "six", 3, 0, reinterpret_cast<sockaddr*>(&target6), sizeof(target6)));
        ASSERT_EQ(3, Utils::recvFromWithDestination(receiver6.fd, buffer, sizeof(buffer), 0, &from, &to));
        ASSERT_EQ(AF_INET6, to.ss_family);
        EXPECT_STREQ("::1", inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&to)->sin6_addr, text, sizeof(text)));
        EXPECT_EQ(AF_INET6, from.ss_family);

        // Without packet information there is no destination to report.
        ScopedSocket plain(AF_INET, SOCK_DGRAM);
        const sockaddr_storage plainLocal = bindLocal(plain.fd, AF_INET);
        ASSERT_EQ(AF_INET, plainLocal.ss_family);
        ASSERT_EQ(1, sendto(sender.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&plainLocal), sizeof(sockaddr_in)));
        ASSERT_EQ(1, Utils::recvFromWithDestination(plain.fd, buffer, sizeof(buffer), 0, &from, &to));
        // At this point the variable still held ::1 from the IPv6 receive. AF_UNSPEC shows that it
        // is reset, so a caller never takes an old destination for the current one.
        EXPECT_EQ(AF_UNSPEC, to.ss_family);

        // Errors are -1 with the reason in getLastSocketError.
        ASSERT_TRUE(Utils::setSocketBlocking(plain.fd, false));
        EXPECT_EQ(-1, Utils::recvFromWithDestination(plain.fd, buffer, sizeof(buffer), 0, &from, &to));
        EXPECT_EQ(EAGAIN, Utils::getLastSocketError());
    });
}

TEST(NetworkUtils, HostName)
{
    // gethostname need not terminate a name that it cuts. The array is zeroed and its last byte
    // kept out of the call, so the text ends in any case.
    char expected[256] = {};
    ASSERT_EQ(0, gethostname(expected, sizeof(expected) - 1));
    EXPECT_EQ(std::string(expected), Utils::getHostName());
}

} // namespace NetworkUtilsTests
