#include "shared/crypto/CertStore.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "shared/crypto/Certificates.hpp"
#include "shared/logging/ILogger.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace CertStoreTests {

namespace {

// A reader and writer of store files that shares no code with the store: Python's hashlib for the
// digest and the key, the openssl command for the cipher. The constant is the file format's.
const char* const kIndependentTool = R"PY(
import hashlib, os, subprocess, sys
os.environ["OPENSSL_CONF"] = "/dev/null"
CONSTANT = bytearray.fromhex(
    "8D161A5275468D559F45350E24EE288A6077E856F2022EB25FA76E2FAEB2F968"
    "375F82CF252C06B545848A8CA5A9BD64E496DC001BE8A59D452A95AF06490BCB")
CONSTANT[11], CONSTANT[12] = CONSTANT[12], CONSTANT[11]
MAGIC = b"@Ostrel CertStore"
openssl, mode, path, password = sys.argv[1:5]

def key(salt):
    material = bytes(CONSTANT) + bytes.fromhex(password) + salt
    return hashlib.pbkdf2_hmac("sha1", material, b"5e0a7f21-6c3d-4b98-a1e4-7d20c9b35f86", 15000, 32)

def digest(image):
    return hashlib.sha256(bytes(image[0:66]) + bytes(image[98:])).digest()

if mode == "read":
    data = open(path, "rb").read()
    assert data[0:17] == MAGIC, "magic"
    assert data[17:32] == bytes(15), "magic padding"
    assert data[32] == 1 and data[33] == 0, "version and flags"
    assert data[34:50] == bytes(16), "reserved"
    assert digest(data) == data[66:98], "digest"
    assert (len(data) - 98 - 16) % 16 == 0, "body length"
    iv, ciphertext = data[98:114], data[114:]
    plain = subprocess.run([openssl, "enc", "-d", "-aes-256-cbc", "-K", key(data[50:66]).hex(), "-iv", iv.hex()],
                           input=ciphertext, capture_output=True, check=True).stdout
    sys.stdout.buffer.write(plain)
else:
    body = open(sys.argv[5], "rb").read()
    image = bytearray(98)
    image[0:17] = MAGIC
    image[32] = 1
    image[50:66] = os.urandom(16)
    iv = os.urandom(16)
    ciphertext = subprocess.run([openssl, "enc", "-e", "-aes-256-cbc", "-K", key(bytes(image[50:66])).hex(),
                                 "-iv", iv.hex()], input=body, capture_output=True, check=True).stdout
    image += iv + ciphertext
    image[66:98] = digest(image)
    open(path, "wb").write(image)
)PY";

std::vector<unsigned char> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using CryptoTestSupport::Identity;

Identity makeIdentity(const std::string& name)
{
    CryptoTestSupport::IdentityOptions options;
    options.subject = {{"CN", name}};
    return CryptoTestSupport::makeIdentity(options);
}

class CertStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        setLogger(&logger);
        std::ofstream(dir.path("tool.py")) << kIndependentTool;
    }
    void TearDown() override { setLogger(nullptr); }

    std::string path(const std::string& name = "store.cs") const { return dir.path(name); }

    // The body text an independent reader finds in the file; false when any check fails.
    bool readIndependently(const std::string& file, const std::string& password, std::string& body)
    {
        int status = 0;
        std::tie(status, body) =
            CryptoTestSupport::runCommand("python3 " + dir.path("tool.py") + " " + CryptoTestSupport::opensslProgram()
                                          + " read " + file + " '" + password + "'");
        return status == 0;
    }

    // Writes a store file with this body text, independently of the store.
    void writeIndependently(const std::string& file, const std::string& password, const std::string& body)
    {
        std::ofstream(dir.path("body.json"), std::ios::binary) << body;
        ASSERT_EQ(CryptoTestSupport::runCommand("python3 " + dir.path("tool.py") + " "
                                                + CryptoTestSupport::opensslProgram() + " write " + file + " '"
                                                + password + "' " + dir.path("body.json"))
                      .first,
                  0);
    }

    bool logged(int level, const std::string& tag, const std::string& text)
    {
        return logger.count(level, tag, text) > 0;
    }

    std::vector<std::string> ids(CertStore& store)
    {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        store.getDescriptor(descriptor, false);
        std::vector<std::string> out;
        for (const auto& element : descriptor.certificates)
            out.push_back(element.id);
        return out;
    }

    TemporaryDirectory dir{"certstore"};
    CapturingLogger logger;
};

TEST_F(CertStoreTest, NewEmptyStoreIsReadByAnIndependentReader)
{
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), "00FF"));

    std::string body;
    ASSERT_TRUE(readIndependently(path(), "00FF", body)) << body;
    EXPECT_TRUE(std::regex_match(
        body, std::regex(R"(\{"certificates":\[\],"id":"\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-)"
                         R"([0-9a-f]{12}\}","kvp":\[\]\})")))
        << body;

    struct stat info;
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(logged(ILogger::levelInformation, "CertStore", "Saving '" + path() + "'"));

    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.version, 1);
    EXPECT_EQ(descriptor.flags, 0);
    EXPECT_EQ(descriptor.fileName, path());
    EXPECT_EQ(descriptor.id.size(), 38u);
    EXPECT_NE(body.find(descriptor.id), std::string::npos);
}

TEST_F(CertStoreTest, ElementsAreWrittenWithTheirKeysInOrder)
{
    const Identity identity = makeIdentity("one");
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), "1234"));
    ASSERT_TRUE(store.putCertificate("one", identity.certificatePem.c_str(), identity.keyPem.c_str(), "-ca tls"));

    std::string body;
    ASSERT_TRUE(readIndependently(path(), "1234", body)) << body;
    nlohmann::json expected = {{"certificatePem", identity.certificatePem},
                               {"id", "one"},
                               {"privateKeyPem", identity.keyPem},
                               {"tags", "-ca tls"}};
    const std::string element = expected.dump();
    EXPECT_EQ(body.rfind(R"({"certificates":[)" + element + R"(],"id":"{)", 0), 0u) << body;
}

TEST_F(CertStoreTest, AStoreWrittenIndependentlyLoadsWithItsPairs)
{
    const Identity identity = makeIdentity("one");
    nlohmann::json body = {
        {"id", "{00000000-0000-0000-0000-000000000001}"},
        {"certificates", {{{"id", "one"}, {"certificatePem", identity.certificatePem}, {"tags", "x"}}}},
        {"kvp", {{{"key", "site"}, {"value", "north"}}, {{"key", "k2"}, {"value", ""}}}},
        {"other", 1}};
    writeIndependently(path(), "ABCD", body.dump());

    CertStore store;
    ASSERT_TRUE(store.load(path().c_str(), "abcd"));
    EXPECT_TRUE(logged(ILogger::levelInformation, "CertStore", "loaded 'one'"));
    std::string pem;
    ASSERT_TRUE(store.getCertificatePem("one", pem));
    EXPECT_EQ(pem, identity.certificatePem);

    // The pairs come back unchanged after every kind of change.
    const Identity two = makeIdentity("two");
    ASSERT_TRUE(store.putCertificate("two", two.certificatePem.c_str(), nullptr, nullptr));
    ASSERT_TRUE(store.setCertificateTags("one", "y"));
    ASSERT_TRUE(store.deleteCertificate("two"));
    CertStore reopened;
    ASSERT_TRUE(reopened.load(path().c_str(), "ABCD"));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(reopened.getDescriptor(descriptor, true));
    ASSERT_EQ(descriptor.kvp.size(), 2u);
    EXPECT_EQ(descriptor.kvp[0].key, "site");
    EXPECT_EQ(descriptor.kvp[0].value, "north");
    EXPECT_EQ(descriptor.kvp[1].key, "k2");
    EXPECT_EQ(descriptor.id, "{00000000-0000-0000-0000-000000000001}");
    ASSERT_EQ(descriptor.certificates.size(), 1u);
    EXPECT_EQ(descriptor.certificates[0].tags, "y");
    EXPECT_EQ(descriptor.certificates[0].certificatePem, identity.certificatePem);
}

TEST_F(CertStoreTest, EverySaveDrawsNewSaltAndIvAndLoadsTheSame)
{
    const Identity identity = makeIdentity("one");
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), ""));
    ASSERT_TRUE(store.putCertificate("one", identity.certificatePem.c_str(), identity.keyPem.c_str(), "t"));
    const std::vector<unsigned char> first = readBytes(path());
    ASSERT_TRUE(store.save());
    const std::vector<unsigned char> second = readBytes(path());
    ASSERT_EQ(first.size(), second.size());
    EXPECT_FALSE(std::equal(first.begin() + CertStore::saltOffset,
                            first.begin() + CertStore::saltOffset + CertStore::saltSize,
                            second.begin() + CertStore::saltOffset));
    EXPECT_FALSE(std::equal(first.begin() + CertStore::headerSize, first.begin() + CertStore::headerSize + 16,
                            second.begin() + CertStore::headerSize));

    ConfigurationObjects::CertStoreDescriptor descriptors[2];
    for (int i = 0; i < 2; i++) {
        writeBytes(path("copy.cs"), i == 0 ? first : second);
        CertStore reopened;
        ASSERT_TRUE(reopened.load(path("copy.cs").c_str(), nullptr));
        ASSERT_TRUE(reopened.getDescriptor(descriptors[i], true));
        descriptors[i].fileName.clear();
    }
    EXPECT_EQ(descriptors[0], descriptors[1]);
    EXPECT_EQ(descriptors[0].certificates.size(), 1u);
}

TEST_F(CertStoreTest, PasswordIsHexAndCaseDoesNotMatter)
{
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), "AB"));
    CertStore lower;
    EXPECT_TRUE(lower.load(path().c_str(), "ab"));

    for (const char* bad : {"ABC", "ZZ", "A:"}) {
        SCOPED_TRACE(bad);
        logger.clear();
        CertStore reopened;
        EXPECT_FALSE(reopened.load(path().c_str(), bad));
        EXPECT_FALSE(reopened.isValid());
        const std::vector<CapturedLine> lines = logger.lines();
        const auto invalid = std::find_if(lines.begin(), lines.end(), [](const CapturedLine& l) {
            return l.tag == "Crypto" && l.text == "crypto password size invalid";
        });
        const auto failure = std::find_if(lines.begin(), lines.end(), [](const CapturedLine& l) {
            return l.tag == "CertStore" && l.text == "Password failure" && l.level == ILogger::levelError;
        });
        ASSERT_NE(invalid, lines.end());
        ASSERT_NE(failure, lines.end());
        EXPECT_LT(invalid - lines.begin(), failure - lines.begin());

        // Nor can such a password write a store.
        logger.clear();
        CertStore created;
        EXPECT_FALSE(created.create(path("bad.cs").c_str(), bad));
        EXPECT_TRUE(logged(ILogger::levelError, "CertStore", "Password failure"));
        EXPECT_FALSE(std::filesystem::exists(path("bad.cs")));
    }
}

TEST_F(CertStoreTest, AStoreWithoutPasswordIsOpenedWithAWarning)
{
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), nullptr));
    EXPECT_EQ(logger.texts(ILogger::levelWarning, "CertStore").size(), 1u);
    logger.clear();
    CertStore reopened;
    ASSERT_TRUE(reopened.load(path().c_str(), ""));
    EXPECT_EQ(logger.texts(ILogger::levelWarning, "CertStore").size(), 1u);
    logger.clear();
    ASSERT_TRUE(reopened.load(path().c_str(), nullptr));
    CertStore withPassword;
    ASSERT_TRUE(withPassword.create(path("p.cs").c_str(), "01"));
    ASSERT_TRUE(withPassword.load(path("p.cs").c_str(), "01"));
    EXPECT_EQ(logger.texts(ILogger::levelWarning, "CertStore").size(), 1u); // only the empty password's
}

// Every way a file can be damaged, loaded into a store that had another store open: a failed load
// must close it, and a loadable one must be what the file holds.
TEST_F(CertStoreTest, DamagedImages)
{
    const Identity identity = makeIdentity("one");
    {
        CertStore original;
        ASSERT_TRUE(original.create(path("good.cs").c_str(), "C0DE"));
        ASSERT_TRUE(original.putCertificate("one", identity.certificatePem.c_str(), nullptr, "t"));
    }
    const std::vector<unsigned char> good = readBytes(path("good.cs"));
    ASSERT_GT(good.size(), CertStore::headerSize + 32);

    const auto redigest = [](std::vector<unsigned char> image) {
        std::vector<unsigned char> data(image.begin(), image.begin() + CertStore::digestOffset);
        data.insert(data.end(), image.begin() + CertStore::headerSize, image.end());
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), image.data() + CertStore::digestOffset, &size, EVP_sha256(), nullptr);
        return image;
    };
    const auto changed = [&](std::size_t offset, unsigned char value, bool redo = false) {
        std::vector<unsigned char> image = good;
        image[offset] = value;
        return redo ? redigest(image) : image;
    };
    const auto flipped = [&](std::size_t offset) { return changed(offset, good[offset] ^ 0x01); };

    struct Case {
        std::string name;
        std::vector<unsigned char> image; // empty: no file at all
        const char* password;
        bool loads;
        std::size_t elements;
        const char* error; // the error logged, or null for none
    };
    std::vector<unsigned char> empty98(CertStore::headerSize, 0);
    std::memcpy(empty98.data(), "@Ostrel CertStore", 17);
    empty98[CertStore::versionOffset] = 1;

    std::vector<Case> cases = {
        {"unchanged", good, "C0DE", true, 1, nullptr},
        {"flags byte", flipped(CertStore::flagsOffset), "C0DE", false, 0, "CertStore has been corrupted"},
        {"reserved byte", flipped(40), "C0DE", false, 0, "CertStore has been corrupted"},
        {"salt byte", flipped(CertStore::saltOffset + 3), "C0DE", false, 0, "CertStore has been corrupted"},
        {"digest byte", flipped(CertStore::digestOffset + 31), "C0DE", false, 0, "CertStore has been corrupted"},
        {"first body byte", flipped(CertStore::headerSize), "C0DE", false, 0, "CertStore has been corrupted"},
        {"last body byte", flipped(good.size() - 1), "C0DE", false, 0, "CertStore has been corrupted"},
        {"byte behind the magic text", flipped(20), "C0DE", false, 0, "CertStore has been corrupted"},
        {"bytes behind the magic text, digest redone", redigest([&] {
             std::vector<unsigned char> image = good;
             for (std::size_t i = 17; i < 32; i++)
                 image[i] = static_cast<unsigned char>(i);
             return image;
         }()),
         "C0DE", true, 1, nullptr},
        {"version 2", changed(CertStore::versionOffset, 2, true), "C0DE", false, 0, "Unsupported certstore version"},
        {"another magic", changed(7, 'c', true), "C0DE", false, 0, "Not an Ostrel CertStore"},
        {"97 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 97), "C0DE", false, 0,
         "Invalid certstore file size"},
        {"98 bytes with their digest", redigest(empty98), "C0DE", true, 0, nullptr},
        {"98 bytes with their digest, no password", redigest(empty98), nullptr, true, 0, nullptr},
        {"body cut to a block with the digest redone",
         redigest(std::vector<unsigned char>(good.begin(), good.end() - 16)), "C0DE", false, 0,
         "Cannot decrypt certstore"},
        {"missing file", {}, "C0DE", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.image.empty())
            std::filesystem::remove(path("case.cs"));
        else
            writeBytes(path("case.cs"), c.image);
        CertStore store;
        ASSERT_TRUE(store.load(path("good.cs").c_str(), "C0DE"));
        logger.clear();

        EXPECT_EQ(store.load(path("case.cs").c_str(), c.password), c.loads);
        EXPECT_EQ(store.isValid(), c.loads);
        EXPECT_EQ(ids(store).size(), c.elements);
        std::string pem;
        EXPECT_EQ(store.getCertificatePem("one", pem), c.elements > 0);
        const std::vector<std::string> errors = logger.texts(ILogger::levelError, "CertStore");
        if (c.loads) {
            EXPECT_TRUE(std::find(errors.begin(), errors.end(), "Cannot find certificate for 'one'") != errors.end()
                        || c.elements > 0);
        } else if (c.error == nullptr) {
            // A missing file says nothing beyond the attempt.
            EXPECT_TRUE(logged(ILogger::levelInformation, "CertStore", "Loading '" + path("case.cs") + "'"));
            EXPECT_EQ(errors, std::vector<std::string>({"Cannot find certificate for 'one'"}));
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), c.error);
        }
        // A closed store is never saved, so the failed name cannot receive the old contents.
        if (!c.loads) {
            EXPECT_FALSE(store.save());
            EXPECT_EQ(readBytes(path("case.cs")), c.image);
        }
    }
}

TEST_F(CertStoreTest, WrongPasswordClosesTheStore)
{
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), "0102"));
    const Identity identity = makeIdentity("one");
    ASSERT_TRUE(store.putCertificate("one", identity.certificatePem.c_str(), nullptr, nullptr));
    logger.clear();
    EXPECT_FALSE(store.load(path().c_str(), "0103"));
    EXPECT_FALSE(store.isValid());
    const std::vector<std::string> errors = logger.texts(ILogger::levelError, "CertStore");
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.front() == "Cannot decrypt certstore" || errors.front() == "CertStore is corrupted")
        << errors.front();
    ConfigurationObjects::CertStoreDescriptor descriptor;
    EXPECT_FALSE(store.getDescriptor(descriptor, true));
    EXPECT_EQ(descriptor, ConfigurationObjects::CertStoreDescriptor());
}

TEST_F(CertStoreTest, BodiesThatDoNotHold)
{
    const Identity identity = makeIdentity("one");
    struct Case {
        const char* name;
        std::string body;
        bool loads;
        std::size_t elements;
        const char* error;
    };
    const nlohmann::json pem = identity.certificatePem;
    const Case cases[] = {
        {"an element without certificatePem", R"({"certificates":[{"id":"one"}],"id":"{x}"})", true, 0, nullptr},
        {"an element with an empty id", R"({"certificates":[{"id":"","certificatePem":)" + pem.dump() + "}]}", false, 0,
         "Certificate has no ID"},
        {"an element with an empty certificate", R"({"certificates":[{"id":"one","certificatePem":""}]})", false, 0,
         "Certificate has no content"},
        {"a certificate that does not parse", R"({"certificates":[{"id":"one","certificatePem":"x"}]})", false, 0,
         "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'one'"},
        {"not JSON", R"({"certificates":[)", false, 0, "CertStore is corrupted"},
        {"a NUL inside", std::string(R"({"id":"a"})") + '\0' + "junk", false, 0, "CertStore is corrupted"},
        {"invalid UTF-8", "{\"id\":\"\xff\"}", false, 0, "CertStore is corrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeIndependently(path(), "", c.body);
        logger.clear();
        CertStore store;
        EXPECT_EQ(store.load(path().c_str(), nullptr), c.loads);
        EXPECT_EQ(store.isValid(), c.loads);
        EXPECT_EQ(ids(store).size(), c.elements);
        if (c.error != nullptr) {
            const std::vector<std::string> errors = logger.texts(ILogger::levelError, "CertStore");
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), c.error);
        }
    }
}

TEST_F(CertStoreTest, FindsElementsByWholeCaseSensitiveTags)
{
    const Identity a = makeIdentity("a");
    const Identity b = makeIdentity("b");
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), nullptr));
    ASSERT_TRUE(store.putCertificate("first", a.certificatePem.c_str(), nullptr, "-ca tls"));
    ASSERT_TRUE(store.putCertificate("untagged", a.certificatePem.c_str(), nullptr, nullptr));
    ASSERT_TRUE(store.putCertificate("second", b.certificatePem.c_str(), nullptr, "x,-ca;\tz"));

    std::string id;
    ASSERT_TRUE(store.findIdByTag("-ca", id));
    EXPECT_EQ(id, "first");
    ASSERT_TRUE(store.findIdByTag("z", id));
    EXPECT_EQ(id, "second");
    EXPECT_EQ(store.findIdsByTag("-ca"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(store.findIdsByTags({"-ca", "tls"}), (std::set<std::string>{"first", "second"}));

    for (const char* missing : {"-CA", "-c", "", "x,-ca"}) {
        SCOPED_TRACE(missing);
        id = "stale";
        EXPECT_FALSE(store.findIdByTag(missing, id));
        EXPECT_TRUE(id.empty());
        EXPECT_TRUE(store.findIdsByTag(missing).empty());
    }
    EXPECT_TRUE(logged(ILogger::levelDebug, "CertStore", "Cannot find element with tag '-CA'"));

    store.clear();
    EXPECT_FALSE(store.findIdByTag("-ca", id));
    EXPECT_TRUE(store.findIdsByTags({"-ca"}).empty());
    EXPECT_TRUE(logged(ILogger::levelDebug, "CertStore", "No or invalid certstore"));
}

TEST_F(CertStoreTest, PutReplacesInPlaceAndRefusesWhatDoesNotParse)
{
    const Identity a = makeIdentity("a");
    const Identity b = makeIdentity("b");
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), "AA"));
    ASSERT_TRUE(store.putCertificate("one", a.certificatePem.c_str(), a.keyPem.c_str(), "t1"));
    ASSERT_TRUE(store.putCertificate("two", a.certificatePem.c_str(), nullptr, nullptr));
    ASSERT_TRUE(store.putCertificate("three", a.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_TRUE(logged(ILogger::levelInformation, "CertStore", "Added/updated certificate 'two'"));

    // Replacing drops the key and tags the new put does not give.
    ASSERT_TRUE(store.putCertificate("one", b.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_EQ(ids(store), (std::vector<std::string>{"one", "two", "three"}));
    std::string text;
    ASSERT_TRUE(store.getCertificatePem("one", text));
    EXPECT_EQ(text, b.certificatePem);
    ASSERT_TRUE(store.getPrivateKeyPem("one", text));
    EXPECT_EQ(text, "");
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    EXPECT_FALSE(descriptor.certificates[0].hasPrivateKey);
    EXPECT_TRUE(descriptor.certificates[0].tags.empty());
    EXPECT_TRUE(descriptor.certificates[0].certificatePem.empty());

    const std::vector<unsigned char> before = readBytes(path());
    logger.clear();
    EXPECT_FALSE(store.putCertificate("four", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", nullptr,
                                      nullptr));
    EXPECT_TRUE(logged(ILogger::levelError, "CertStore",
                       "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed]"));
    EXPECT_FALSE(store.putCertificate("one", nullptr, nullptr, nullptr));
    EXPECT_FALSE(store.putCertificate("", a.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_TRUE(logged(ILogger::levelError, "CertStore", "No or invalid ID"));
    EXPECT_EQ(readBytes(path()), before);
    EXPECT_EQ(ids(store), (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_TRUE(store.getCertificatePem("one", text));
    EXPECT_EQ(text, b.certificatePem);

    EXPECT_FALSE(store.getCertificatePem("missing", text));
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(logged(ILogger::levelError, "CertStore", "Cannot find certificate for 'missing'"));
    EXPECT_FALSE(store.getPrivateKeyPem("missing", text));
    EXPECT_TRUE(logged(ILogger::levelError, "CertStore", "Cannot find private key for 'missing'"));
}

TEST_F(CertStoreTest, DeleteAndRetag)
{
    const Identity a = makeIdentity("a");
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), nullptr));
    ASSERT_TRUE(store.putCertificate("one", a.certificatePem.c_str(), a.keyPem.c_str(), "t"));

    ASSERT_TRUE(store.setCertificateTags("one", "u v"));
    EXPECT_TRUE(logged(ILogger::levelInformation, "CertStore", "Updated tags for 'one'"));
    EXPECT_FALSE(store.setCertificateTags("none", "u"));
    EXPECT_TRUE(logged(ILogger::levelWarning, "CertStore", "Element 'none' not found"));
    EXPECT_FALSE(store.deleteCertificate("none"));
    EXPECT_TRUE(logged(ILogger::levelWarning, "CertStore", "Certificate 'none' not found"));

    ASSERT_TRUE(store.deleteCertificate("one"));
    EXPECT_TRUE(logged(ILogger::levelInformation, "CertStore", "Deleted certificate 'one'"));
    std::string body;
    ASSERT_TRUE(readIndependently(path(), "", body));
    EXPECT_EQ(body.rfind(R"({"certificates":[],"id":)", 0), 0u) << body;
    CertStore reopened;
    EXPECT_TRUE(reopened.load(path().c_str(), nullptr));
    EXPECT_TRUE(ids(reopened).empty());

    store.clear();
    EXPECT_FALSE(store.deleteCertificate("one"));
    EXPECT_FALSE(store.setCertificateTags("one", nullptr));
    EXPECT_FALSE(store.putCertificate("one", a.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_FALSE(store.save());
}

TEST_F(CertStoreTest, ImportsAPkcs12Bundle)
{
    const Identity a = makeIdentity("bundle");
    CryptoTestSupport::writeFile(dir.path("bundle.crt"), a.certificatePem);
    CryptoTestSupport::writeFile(dir.path("bundle.key"), a.keyPem);
    ASSERT_EQ(CryptoTestSupport::runCommand(CryptoTestSupport::opensslProgram() + " pkcs12 -export -in "
                                            + dir.path("bundle.crt") + " -inkey " + dir.path("bundle.key")
                                            + " -passout pass:secret -out " + dir.path("bundle.p12"))
                  .first,
              0);
    const std::vector<unsigned char> p12 = readBytes(dir.path("bundle.p12"));

    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), "99"));
    EXPECT_FALSE(store.importP12("p", p12.data(), p12.size(), "wrong", nullptr));
    EXPECT_TRUE(logged(ILogger::levelError, "CertStore",
                       "Certificate and/or keys could not be loaded [PKCS12_parse() failed]"));
    EXPECT_FALSE(store.importP12("p", p12.data(), 10, "secret", nullptr));
    ASSERT_TRUE(store.importP12("p", p12.data(), p12.size(), "secret", "imported"));

    CertStore reopened;
    ASSERT_TRUE(reopened.load(path().c_str(), "99"));
    std::string certificatePem;
    std::string keyPem;
    ASSERT_TRUE(reopened.getCertificatePem("p", certificatePem));
    ASSERT_TRUE(reopened.getPrivateKeyPem("p", keyPem));
    BIO* certBio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* certificate = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    ASSERT_NE(certificate, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(certificate, key), 1);
    EXPECT_NE(keyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    std::string id;
    EXPECT_TRUE(reopened.findIdByTag("imported", id));
}

TEST_F(CertStoreTest, ASaveThatCannotWriteKeepsTheOldFile)
{
    const Identity a = makeIdentity("a");
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), "01"));
    ASSERT_TRUE(store.putCertificate("one", a.certificatePem.c_str(), nullptr, nullptr));
    const std::vector<unsigned char> before = readBytes(path());

    // Root ignores permissions, not a file size limit: the write stops after 200 bytes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {200, 200};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        CapturingLogger childLogger;
        setLogger(&childLogger);
        const bool saved = store.putCertificate("two", a.certificatePem.c_str(), a.keyPem.c_str(), nullptr);
        const bool reported =
            childLogger.count(ILogger::levelError, "CertStore", "Cannot write to '" + path() + "'") == 1
            && childLogger.count(ILogger::levelWarning, "CertStore",
                                 "General failure while trying to put certificate 'two'")
                   == 1;
        setLogger(nullptr);
        ::_exit(!saved && reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readBytes(path()), before);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("store.cs", 0) == 0)
            files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"store.cs"});

    // A directory that is not there: the create fails, the empty store stays open.
    CertStore elsewhere;
    EXPECT_FALSE(elsewhere.create(dir.path("missing/store.cs").c_str(), nullptr));
    EXPECT_TRUE(
        logged(ILogger::levelError, "CertStore", "Cannot open '" + dir.path("missing/store.cs") + "' for writing"));
    EXPECT_TRUE(elsewhere.isValid());
}

// Runs in a process of its own (gtest re-executes the test), so that nothing has drawn from the
// generator before it is broken.
TEST_F(CertStoreTest, ASaltThatCannotBeDrawnFailsTheSave)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            // Written without drawing anything in this process.
            writeIndependently(path(), "", R"({"certificates":[],"id":"{x}","kvp":[]})");
            const std::vector<unsigned char> before = readBytes(path());
            CertStore store;
            EXPECT_TRUE(store.load(path().c_str(), nullptr));
            EXPECT_EQ(RAND_set_DRBG_type(nullptr, "no-such-generator", nullptr, nullptr, nullptr), 1);
            EXPECT_FALSE(store.save());
            EXPECT_TRUE(logged(ILogger::levelError, "CertStore", "Cannot draw the salt"));
            EXPECT_EQ(readBytes(path()), before);
            std::fflush(stdout);
            // _Exit skips the fixture's destructor.
            std::error_code ignored;
            std::filesystem::remove_all(dir.path(), ignored);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CertStoreTest, ATextThatCannotBeWrittenFailsTheSave)
{
    const Identity a = makeIdentity("a");
    CertStore store;
    ASSERT_TRUE(store.create(path().c_str(), nullptr));
    ASSERT_TRUE(store.putCertificate("one", a.certificatePem.c_str(), nullptr, "t"));
    const std::vector<unsigned char> before = readBytes(path());
    EXPECT_FALSE(store.setCertificateTags("one", "bad\xC3"));
    EXPECT_FALSE(store.putCertificate("tw\xFFo", a.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_EQ(readBytes(path()), before);
    CertStore reopened;
    ASSERT_TRUE(reopened.load(path().c_str(), nullptr));
    EXPECT_EQ(ids(reopened), std::vector<std::string>{"one"});
}

TEST_F(CertStoreTest, AStoreReachedThroughALinkIsReplacedWhereTheLinkPoints)
{
    CertStore store;
    std::filesystem::create_directory(dir.path("real"));
    ASSERT_TRUE(store.create(dir.path("real/store.cs").c_str(), nullptr));
    std::filesystem::create_symlink(dir.path("real/store.cs"), path("link.cs"));
    CertStore linked;
    ASSERT_TRUE(linked.load(path("link.cs").c_str(), nullptr));
    ASSERT_TRUE(linked.save());
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.cs")));
    CertStore reopened;
    EXPECT_TRUE(reopened.load(dir.path("real/store.cs").c_str(), nullptr));
}

TEST_F(CertStoreTest, SomethingOtherThanAFileIsRefused)
{
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    CertStore store;
    EXPECT_FALSE(store.load(path("fifo").c_str(), nullptr)); // returns instead of waiting for a writer
    EXPECT_FALSE(store.load(dir.path().c_str(), nullptr));
    EXPECT_EQ(logger.count(ILogger::levelError, "CertStore", "Invalid certstore file size"), 2);
}

TEST_F(CertStoreTest, AKilledSaverNeverLeavesABrokenStore)
{
    const Identity a = makeIdentity("a");
    {
        CertStore store;
        ASSERT_TRUE(store.create(path().c_str(), "77"));
        ASSERT_TRUE(store.putCertificate("one", a.certificatePem.c_str(), a.keyPem.c_str(), nullptr));
    }
    std::srand(static_cast<unsigned>(::getpid()));
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CapturingLogger quiet;
            setLogger(&quiet);
            CertStore store;
            if (!store.load(path().c_str(), "77"))
                ::_exit(1);
            // Stores of up to 2 MB keep the saver writing for a good part of its time.
            for (int i = 0;; i++) {
                const std::string tags = std::string(static_cast<std::size_t>(i % 8) * 256 * 1024, 'x');
                store.setCertificateTags("one", tags.c_str());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + std::rand() % 150));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped on its own: " << status;
        CertStore reopened;
        ASSERT_TRUE(reopened.load(path().c_str(), "77"));
        std::string pem;
        EXPECT_TRUE(reopened.getPrivateKeyPem("one", pem));
        EXPECT_EQ(pem, a.keyPem);
        // Whatever copy the killed save left is gone once the store is open again.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().rfind("store.cs.tmp.", 0), std::string::npos) << entry.path();
    }
}

// What a save killed mid-write leaves beside the store goes at the next open or save of that store;
// a copy a running save holds, other stores' copies, look-alike names and links stay.
TEST_F(CertStoreTest, LeftoversOfAnInterruptedSaveGoAtTheNextOpenOrSave)
{
    const Identity a = makeIdentity("a");
    std::filesystem::create_directory(dir.path("real"));
    {
        CertStore store;
        ASSERT_TRUE(store.create(dir.path("real/store.cs").c_str(), "42"));
        ASSERT_TRUE(store.putCertificate("one", a.certificatePem.c_str(), a.keyPem.c_str(), nullptr));
    }
    std::filesystem::create_symlink(dir.path("real/store.cs"), path("link.cs"));
    const std::vector<unsigned char> image = readBytes(dir.path("real/store.cs"));
    writeBytes(path("victim"), image);
    const std::vector<std::string> staying = {
        "store.cs.tmp.AbC12",  "store.cs.tmp.AbC1234", "store.cs.tmp.AbC-12",
        "store.cs.tmpXAbC123", "xstore.cs.tmp.AbC123", "other.cs.tmp.AbC123",
        "store.cs.tmp.Held01", "store.cs.tmp.Link01",  "store.cs.tmp.Dir001",
    };
    auto plant = [&] {
        for (const char* leftover : {"store.cs.tmp.AbC123", "store.cs.tmp.z9Y8x7"}) {
            writeBytes(dir.path("real/") + leftover, image);
            ::chmod((dir.path("real/") + leftover).c_str(), 0600);
        }
    };
    for (const std::string& name : staying) {
        if (name == "store.cs.tmp.Link01")
            std::filesystem::create_symlink(path("victim"), dir.path("real/" + name));
        else if (name == "store.cs.tmp.Dir001")
            std::filesystem::create_directory(dir.path("real/" + name));
        else
            writeBytes(dir.path("real/" + name), image);
    }
    // A save in progress elsewhere holds its copy locked.
    const int held = ::open(dir.path("real/store.cs.tmp.Held01").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path("real")))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> expected = staying;
    expected.push_back("store.cs");
    std::sort(expected.begin(), expected.end());

    // Each way in: the store is opened (or not yet) before the leftovers appear, then acted on.
    struct Step {
        const char* name;
        const char* openedFirst;
        std::function<bool(CertStore&)> run;
    };
    const Step steps[] = {
        {"open", nullptr, [&](CertStore& store) { return store.load(dir.path("real/store.cs").c_str(), "42"); }},
        {"open through a link", nullptr, [&](CertStore& store) { return store.load(path("link.cs").c_str(), "42"); }},
        {"save", "real/store.cs", [&](CertStore& store) { return store.save(); }},
        {"save through a link", "link.cs", [&](CertStore& store) { return store.setCertificateTags("one", "tagged"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        CertStore store;
        if (step.openedFirst != nullptr) {
            ASSERT_TRUE(store.load(dir.path(step.openedFirst).c_str(), "42"));
        }
        plant();
        logger.clear();
        EXPECT_TRUE(step.run(store));
        EXPECT_EQ(names(), expected);
        EXPECT_TRUE(logged(ILogger::levelInformation, "CertStore",
                           "Removed '" + dir.path("real") + "/store.cs.tmp.AbC123' left by an interrupted save"));
    }
    ::close(held);
    EXPECT_EQ(readBytes(path("victim")), image);
    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("link.cs").c_str(), "42"));
    std::string pem;
    EXPECT_TRUE(reopened.getPrivateKeyPem("one", pem));
}

// The store that "@certstore://" references resolve in, as the engine registers its open store.
CertStore* referencedStore = nullptr;

bool certificateFromStore(const std::string& id, std::string& out)
{
    return referencedStore->getCertificatePem(id.c_str(), out);
}

bool keyFromStore(const std::string& id, std::string& out)
{
    return referencedStore->getPrivateKeyPem(id.c_str(), out);
}

class ReferencedCertStoreTest : public CertStoreTest {
protected:
    void SetUp() override
    {
        CertStoreTest::SetUp();
        ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
        referencedStore = &store;
        std::lock_guard<std::mutex> lock(CryptoTestSupport::lookups().mutex);
        CryptoTestSupport::lookups().certificateTarget = certificateFromStore;
        CryptoTestSupport::lookups().keyTarget = keyFromStore;
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(CryptoTestSupport::lookups().mutex);
            CryptoTestSupport::lookups().certificateTarget = nullptr;
            CryptoTestSupport::lookups().keyTarget = nullptr;
        }
        referencedStore = nullptr;
        CertStoreTest::TearDown();
    }

    CertStore store;
};

TEST_F(ReferencedCertStoreTest, ReferencesAreStoredAsReferencesAndResolveInTheStore)
{
    const Identity a = makeIdentity("a");
    ASSERT_TRUE(store.create(path().c_str(), nullptr));
    ASSERT_TRUE(store.putCertificate("real", a.certificatePem.c_str(), a.keyPem.c_str(), nullptr));
    // The put resolves the reference in this very store while holding its lock.
    ASSERT_TRUE(store.putCertificate("alias", "@certstore://real", "@certstore://real", nullptr));
    std::string text;
    ASSERT_TRUE(store.getCertificatePem("alias", text));
    EXPECT_EQ(text, "@certstore://real");
    EXPECT_FALSE(store.putCertificate("dangling", "@certstore://none", nullptr, nullptr));
    EXPECT_TRUE(logged(ILogger::levelError, "CertStore",
                       "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed]"));

    text = "@certstore://real";
    Crypto::resolveKeyReference(text);
    EXPECT_EQ(text, a.keyPem);
}

TEST_F(ReferencedCertStoreTest, ReferencesResolveWhileOtherThreadsChangeTheStore)
{
    const Identity a = makeIdentity("a");
    const Identity b = makeIdentity("b");
    ASSERT_TRUE(store.create(path().c_str(), nullptr));
    ASSERT_TRUE(store.putCertificate("stable", a.certificatePem.c_str(), a.keyPem.c_str(), "s"));

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string text = "@certstore://stable";
                Crypto::resolveCertificateReference(text);
                if (text != a.certificatePem)
                    wrong++;
                text = "@certstore://stable";
                Crypto::resolveKeyReference(text);
                if (text != a.keyPem)
                    wrong++;
                text = "@certstore://changing";
                Crypto::resolveCertificateReference(text);
                if (!text.empty() && text != b.certificatePem)
                    wrong++;
                X509* certificate = nullptr;
                std::string error;
                if (Crypto::loadCertificateAndKey("@certstore://stable", nullptr, &certificate, nullptr, nullptr,
                                                  error))
                    Crypto::freeCertificate(certificate);
                else
                    wrong++;
                std::string id;
                store.findIdByTag("c", id);
                lookups++;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 15; i++) {
            store.putCertificate("changing", b.certificatePem.c_str(), nullptr, "c");
            store.setCertificateTags("stable", i % 2 == 0 ? "s t" : "s");
            store.deleteCertificate("changing");
        }
    });
    writer.join();
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}

TEST_F(CertStoreTest, ParseRefusesShortImagesQuietly)
{
    CertStore store;
    const std::vector<unsigned char> image(97, 0);
    EXPECT_FALSE(store.parse(image.data(), image.size(), nullptr));
    EXPECT_FALSE(store.parse(nullptr, 200, nullptr));
    EXPECT_TRUE(logger.texts(ILogger::levelError, "CertStore").empty());
}

} // namespace

} // namespace CertStoreTests
