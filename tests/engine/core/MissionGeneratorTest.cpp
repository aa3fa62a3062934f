// The mission generator against an independent model of its stream and draws (Python's hashlib
// and the OpenSSL program), and its rules for ports, ids, passwords and limits.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/MissionGenerator.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace MissionGeneratorTests {

namespace {

// An independent model of one attempt: the passphrase stream from hashlib and "openssl enc
// -aes-256-ecb", the draws in their order, and the texts made of them. Prints the mission id, one
// line per group (id, password, address, port) and the pool's SHA-256.
constexpr const char* modelScript = R"PY(import hashlib, subprocess, sys
openssl, passphrase, cert_pem, key_pem, groups = sys.argv[1], sys.argv[2].encode(), sys.argv[3], sys.argv[4], int(sys.argv[5])
salt = b'5e0a7f21-6c3d-4b98-a1e4-7d20c9b35f86'
suffix = b'e81b04d7-93fa-4c6e-8d17-c6f0a4e7b319'
def run(args, data=None):
    return subprocess.run([openssl] + args, input=data, capture_output=True, check=True).stdout
cert_der = run(['x509', '-in', cert_pem, '-outform', 'DER'])
key_der = run(['ec', '-in', key_pem, '-outform', 'DER'])
def stream(phrase, n):
    key = hashlib.pbkdf2_hmac('sha1', phrase, salt, 15000, 32)
    seed = bytearray(hashlib.pbkdf2_hmac('sha1', phrase + suffix + cert_der + key_der, salt, 10000, 512))
    out, pending = b'', b''
    while len(out) < n:
        data = pending + bytes(seed[:511])
        whole = len(data) // 16 * 16
        produced = run(['enc', '-aes-256-ecb', '-nopad', '-K', key.hex()], data[:whole])
        pending = data[whole:]
        seed[:len(produced)] = produced
        out += produced
    return out[:n]
material = hashlib.sha256(passphrase + (1).to_bytes(8, 'little')).hexdigest().upper().encode()
pool = stream(material, 16384)
drawn, cursor = [], 0
def draw(n):
    global cursor
    start = cursor
    while True:
        i, block = start, b''
        for _ in range(n):
            if i >= len(pool): i = 0
            block += pool[i:i+1]; i += 1
        if not any(block[:min(n, len(e))] == e[:min(n, len(e))] for e in drawn):
            cursor = i; drawn.append(block); return block
        start = 0 if start + 1 >= len(pool) else start + 1
def ident(b):
    h = b.hex()
    return '{%s-%s-%s-%s-%s}' % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])
seed = draw(2); port = seed[0] | seed[1] << 8
mission_id = ident(draw(16))
print(mission_id)
for k in range(groups + 1):
    gid = ident(draw(16)); password = draw(32).hex().upper()
    p = (port + 1) & 0xffff
    if p < 7000 or p > 60000: p = 13333
    if (k == 0) != (p % 2 == 1): p += 1
    port = p
    a = [b if b not in (0, 255) else i + 1 for i, b in enumerate(draw(3))]
    print(gid, password, '239.%d.%d.%d' % tuple(a), p)
print(hashlib.sha256(pool).hexdigest().upper())
)PY";

// Runs each test with crypto initialised and the log captured. The certificate and key are made
// once per test object, so repeated generations inside one test start from the same inputs.
class MissionGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
        setLogger(&capture);
    }
    // The logger points into this object, so it has to be cleared before the members are
    // destroyed.
    void TearDown() override { setLogger(nullptr); }

    // Uses a fixed passphrase, which the model script must be given too. The count leaves out
    // Mission Control, so 2 yields three groups. Meant for inputs that succeed: an empty result
    // counts as a failure.
    nlohmann::json generate(int count, const std::string& host = "", const std::string& name = "")
    {
        const std::string text =
            MissionGenerator().generate("correct horse", count, host, name, identity.certificatePem, identity.keyPem);
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. Parsing
        // an empty text would throw, so a failed generation comes back as null JSON.
        EXPECT_FALSE(text.empty());
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }

    CapturingLogger capture;
    CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    TemporaryDirectory dir;
};

TEST(MissionGeneratorRules, PortsWrapIntoTheirRangeAndAlternateParity)
{
    // The counter goes up by one in 16 bits, becomes 13333 if it is then below 7000 or above
    // 60000, and moves up once more if its parity is wrong: odd for mission control, even
    // otherwise. Parity comes last, so 59999 gives 60000, still in range, and then 60001. 65535
    // wraps to 0 and gives 13333; 6998 gives 6999, 13333 and then 13334.
    struct Case {
        uint16_t counter;
        bool missionControl;
        uint16_t port;
    } cases[] = {
        {7000, true, 7001},    {7000, false, 7002},  {7001, false, 7002},  {59999, true, 60001},
        {60001, false, 13334}, {60000, true, 13333}, {65535, true, 13333}, {6998, false, 13334},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.port, MissionGenerator::nextPort(c.counter, c.missionControl)) << c.counter;

    // Bytes such as 0x01 and 0x0f show that leading zeros are kept. 16 bytes make 32 lower-case
    // digits in their given order; four hyphens and two braces bring the text to 38 characters.
    const uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xf0, 0x0f, 0x10, 0x20, 0x30, 0x40, 0x50, 0xfe};
    EXPECT_EQ("{01234567-89ab-cdef-f00f-1020304050fe}", MissionGenerator::makeIdText(bytes));
    uint8_t password[32];
    for (int i = 0; i < 32; ++i)
        password[i] = static_cast<uint8_t>(0xa0 + i);
    EXPECT_EQ("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF",
              MissionGenerator::makeCryptoPassword(password));
}

// Both sides write the same lines of text, so one comparison covers ids, passwords, addresses,
// ports and the pool's hash. The draws share one cursor: 2 bytes for the port, 16 for the mission
// id, then 16, 32 and 3 for each group. Changing that order or a size shifts what follows.
TEST_F(MissionGeneratorTest, GroupsMatchAnIndependentModelOfTheStreamAndTheDraws)
{
    const std::string openssl = CryptoTestSupport::opensslProgram();
    if (openssl.empty())
        GTEST_SKIP() << "no openssl program";
    const nlohmann::json mission = generate(2);
    CryptoTestSupport::writeFile(dir.path("model.py"), modelScript);
    CryptoTestSupport::writeFile(dir.path("cert.pem"), identity.certificatePem);
    CryptoTestSupport::writeFile(dir.path("key.pem"), identity.keyPem);
    const auto [status, output] =
        CryptoTestSupport::runCommand("python3 " + dir.path("model.py") + " " + openssl + " 'correct horse' "
                                      + dir.path("cert.pem") + " " + dir.path("key.pem") + " 2");
    ASSERT_EQ(0, status) << output;
    std::ostringstream expected;
    expected << mission["id"].get<std::string>() << "\n";
    for (const nlohmann::json& group : mission["groups"])
        expected << group["id"].get<std::string>() << " " << group["cryptoPassword"].get<std::string>() << " "
                 << group["rx"]["address"].get<std::string>() << " " << group["rx"]["port"].get<int>() << "\n";
    // Three groups draw 2 + 16 + 3 * 51 = 171 bytes of the 16384 in the pool. The hash covers the
    // rest too, where a difference in the stream would not show in a group.
    expected << mission["generator"]["fieldHash"].get<std::string>() << "\n";
    EXPECT_EQ(expected.str(), output);
}

TEST_F(MissionGeneratorTest, TheSameInputsGiveTheSameGroups)
{
    nlohmann::json first = generate(2);
    nlohmann::json second = generate(2);
    ASSERT_EQ(3u, first["groups"].size());
    for (nlohmann::json* mission : {&first, &second}) {
        (*mission)["meta"].erase("created");
        (*mission)["generator"].erase("execMs");
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ("Sample Generated Mission", first["name"]);

    const nlohmann::json& groups = first["groups"];
    const int p = groups[0]["rx"]["port"];
    EXPECT_EQ(1, p % 2);
    // Within the range, p + 1 is even and is taken as it is. The next number, p + 2, is odd, so
    // the third group moves on to p + 3.
    EXPECT_EQ(p + 1, groups[1]["rx"]["port"]);
    EXPECT_EQ(p + 3, groups[2]["rx"]["port"]);
    EXPECT_EQ("Mission Control", groups[0]["name"]);
    EXPECT_EQ("Group 2", groups[2]["name"]);
    for (const nlohmann::json& group : groups) {
        // No relay host was given, so the key is left out rather than written as an empty list.
        EXPECT_FALSE(group.contains("quaystones"));
        EXPECT_EQ(group["rx"], group["tx"]);
        EXPECT_EQ(38u, group["id"].get<std::string>().size());
        EXPECT_EQ(64u, group["cryptoPassword"].get<std::string>().size());
        EXPECT_EQ(0u, group["rx"]["address"].get<std::string>().rfind("239.", 0));
    }
    EXPECT_EQ(2, groups[0]["type"]);
    EXPECT_FALSE(groups[0].contains("txAudio"));
    EXPECT_EQ(25, groups[1]["txAudio"]["encoder"]);
    EXPECT_EQ(60000, groups[1]["timeline"]["maxAudioTimeMs"]);
}

TEST_F(MissionGeneratorTest, CountsAndTextsOutsideTheRulesGiveMissionControlOrNothing)
{
    // Zero and negative counts are not refused: they leave just the Mission Control group, which
    // still gets the relay.
    for (int count : {0, -3}) {
        const nlohmann::json mission = generate(count, "relay.example", "Ops");
        ASSERT_EQ(1u, mission["groups"].size()) << count;
        EXPECT_EQ("Ops", mission["name"]);
        const nlohmann::json& relay = mission["groups"][0]["quaystones"][0];
        EXPECT_EQ("relay.example", relay["host"]["address"]);
        EXPECT_EQ(7443, relay["host"]["port"]);
        EXPECT_EQ(true, relay["verifyPeer"]);
        EXPECT_EQ(false, relay["allowSelfSignedCertificate"]);
    }
    MissionGenerator generator;
    // The first count over the limit is refused with an error line, not cut down to 5459. The
    // fixture's helper is bypassed because it reports an empty text as a failure.
    EXPECT_EQ("", generator.generate("x", 5460, "", "", identity.certificatePem, identity.keyPem));
    EXPECT_EQ(1, capture.count(ILogger::levelError, "MissionGenerator", "group count 5460 exceeds the limit of 5459"));
    // Bytes ff and fe never occur in UTF-8; in the next call, c3 opens a two-byte character that
    // the text ends without finishing. The bad host and the bad name log the same line, hence the
    // count of 2.
    EXPECT_EQ("", generator.generate("x", 1, "\xff\xfe", "", identity.certificatePem, identity.keyPem));
    EXPECT_EQ("", generator.generate("x", 1, "", "bad \xc3", identity.certificatePem, identity.keyPem));
    EXPECT_EQ(
        2, capture.count(ILogger::levelError, "MissionGenerator", "the mission name or relay host is not valid UTF-8"));
    // A certificate text that cannot be read also gives an empty string rather than an exception.
    EXPECT_EQ("", generator.generate("x", 1, "", "", "not a certificate", identity.keyPem));
}

} // namespace

} // namespace MissionGeneratorTests
