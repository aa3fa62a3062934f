// The store and crypto-mode exports on the static engine. Each test starts from a library that was
// never set up, so the process store starts empty; the one FIPS attempt per process is made in a
// child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/api/InterfaceFrame.hpp"
#include "ostrel.h"
#include "shared/crypto/CertStore.hpp"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace CertStoreExportsTests {

namespace {

// A loaded provider stays for the life of the process, which the leak checker would report at its
// end: FIPS bodies run in a child that ends without that check.
template <class Body> void inChildProcess(Body body)
{
    // The threadsafe style starts the test program afresh for the child, which runs this test
    // again, SetUp included, up to the statement below. The child therefore never inherits a
    // half-copied state from other threads, and nothing a body loads reaches the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent sees only the exit code, so failed expectations inside the body are turned into
    // code 1 by HasFailure. Googletest writes failures to standard output but collects a child's
    // standard error, hence the dup2 before the body runs. _Exit skips the exit handlers and with
    // them the flushing of stdio, so both streams are flushed by hand. The empty pattern accepts
    // whatever the child printed.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            body();
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Googletest builds a new fixture object for each test, so the directory, the captured lines and
// the identity are never shared between tests. What does outlive a test is the library's
// process-wide state, which SetUp resets and TearDown detaches from this object.
class CertStoreExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before the init call, since a store left open by an earlier test would
        // otherwise answer lookups here. The logger goes in last, so the exact counts of error
        // lines in the tests begin from an empty capture.
        LibraryTestSupport::returnToNeverSetUp();
        ASSERT_TRUE(ostrelWin32LibraryInit());
        setLogger(&capture);
    }
    // The library holds a plain pointer to a member of this fixture. It has to be taken back here,
    // before the fixture is destroyed, or a later log line would be written through a dangling
    // pointer.
    void TearDown() override { setLogger(nullptr); }

    // A store file holding one identity, made with the store class itself.
    std::string makeStore(const std::string& name, const char* password)
    {
        // The local CertStore is separate from the store behind the exports: a test still has to
        // open the returned path before the exports can see its contents. EXPECT is used because
        // ASSERT cannot stand in a function that returns a value.
        const std::string path = dir.path(name);
        CertStore store;
        EXPECT_TRUE(store.create(path.c_str(), password));
        EXPECT_TRUE(
            store.putCertificate("me", identity.certificatePem.c_str(), identity.keyPem.c_str(), "-enginedefault"));
        return path;
    }

    // Asks through the interface function instead of an export, and reports only whether the id
    // was found. A caller should read pem only after true; the tests reuse one string, which may
    // still hold an earlier answer.
    static bool lookup(const char* id, std::string& pem) { return Interface::certStoreCertificateLookup(id, pem); }

    // Declared first and so destroyed last: the files in it stay until the other members are gone.
    TemporaryDirectory dir;
    CapturingLogger capture;
    CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
};

// Covers the route from an opened file to the two lookups, certificate and key, then seven ways
// for an open to fail. A failed open is not neutral: it also drops the store that was open before
// it.
TEST_F(CertStoreExportsTest, OpenedStoreAnswersTheEnginesReferencesAndAFailedOpenEmptiesIt)
{
    const std::string path = makeStore("store.bin", "a1b2c3");
    ASSERT_EQ(0, ostrelOpenCertStore(path.c_str(), "a1b2c3"));
    std::string pem;
    ASSERT_TRUE(lookup("me", pem));
    EXPECT_EQ(identity.certificatePem, pem);
    std::string key;
    ASSERT_TRUE(Interface::certStorePrivateKeyLookup("me", key));
    EXPECT_EQ(identity.keyPem, key);

    CryptoTestSupport::writeFile(dir.path("garbage.bin"), std::string(200, 'x'));
    struct Case {
        const char* what;
        const char* file;
        const char* password;
    };
    // Case keeps bare pointers, so these two paths need names of their own; the c_str() of a
    // temporary would be gone before the loop reads it.
    const std::string garbage = dir.path("garbage.bin");
    const std::string missing = dir.path("missing.bin");
    const Case cases[] = {
        {"wrong password", path.c_str(), "a1b2c4"},
        {"null password for a store with one", path.c_str(), nullptr},
        {"missing file", missing.c_str(), "a1b2c3"},
        {"not a store", garbage.c_str(), "a1b2c3"},
        {"a directory", dir.path().c_str(), "a1b2c3"},
        {"empty name", "", "a1b2c3"},
        {"null name", nullptr, "a1b2c3"},
    };
    for (const Case& c : cases) {
        // A good open starts every round, so that the failed lookup at its end can only be the
        // work of the bad open in between. Without it, all rounds after the first would pass on a
        // store that was already empty.
        ASSERT_EQ(0, ostrelOpenCertStore(path.c_str(), "a1b2c3")) << c.what;
        EXPECT_EQ(-4, ostrelOpenCertStore(c.file, c.password)) << c.what;
        EXPECT_FALSE(lookup("me", pem)) << c.what << ": a failed open leaves no store behind";
    }
}

// A null password counts as the empty one, not as a request to skip the password check: the test
// above shows null being refused for a store that has a password.
TEST_F(CertStoreExportsTest, NullPasswordOpensAStoreMadeWithAnEmptyOne)
{
    const std::string path = makeStore("open.bin", "");
    ASSERT_EQ(0, ostrelOpenCertStore(path.c_str(), nullptr));
    std::string pem;
    EXPECT_TRUE(lookup("me", pem));
}

// Refused texts and failed loads have different codes: -1 for settings that cannot be read, -4 for
// a load that fails or is no longer allowed. Only the second kind uses up the attempt.
TEST_F(CertStoreExportsTest, UnreadableFipsSettingsAreRefusedWithoutUsingTheOneAttempt)
{
    inChildProcess([this] {
        // The cast gives the list one element type; a bare nullptr beside string literals would
        // not deduce. The last text is two complete objects, so a reader that stopped after the
        // first would wrongly accept it.
        for (const char* text : {static_cast<const char*>(nullptr), "", "{not json", "{} {}"}) {
            EXPECT_EQ(-1, ostrelSetFipsCrypto(text)) << (text != nullptr ? text : "(null)");
        }
        // One error line for each of the four texts, no more and no fewer. The next check pins the
        // wording for one of them, with the refused text quoted in it.
        EXPECT_EQ(4u, capture.texts(ILogger::levelError, Interface::logTag).size());
        EXPECT_EQ(1, capture.count(ILogger::levelError, Interface::logTag,
                                   "cannot deserialize crypto engine parameters '{not json'"));
        EXPECT_EQ(0, ostrelIsCryptoFipsValidated());

        // "enabled" is not consulted: the export is the request to load.
        const std::string settings = std::string(R"({"enabled":false,"path":")") + OSTREL_FIPS_MODULE_DIR + "\"}";
        // Success here is the proof that the four refusals above left the attempt unused.
        EXPECT_EQ(0, ostrelSetFipsCrypto(settings.c_str()));
        EXPECT_EQ(1, ostrelIsCryptoFipsValidated());
        // The very settings that just worked are now refused, and the mode that was reached stays
        // on, as the next line checks.
        EXPECT_EQ(-4, ostrelSetFipsCrypto(settings.c_str())) << "one attempt per process";
        EXPECT_EQ(1, ostrelIsCryptoFipsValidated());
    });
}

// The counterpart of the test above: readable settings that name a directory without a module do
// use the attempt. The right path is tried afterwards only to show that it comes too late and
// gives -4 as well.
TEST_F(CertStoreExportsTest, AFipsModuleThatDoesNotLoadFailsAndUsesTheAttempt)
{
    inChildProcess([this] {
        const std::string wrong = R"({"path":")" + dir.path("nowhere") + "\"}";
        EXPECT_EQ(-4, ostrelSetFipsCrypto(wrong.c_str()));
        EXPECT_EQ(0, ostrelIsCryptoFipsValidated());
        const std::string right = std::string(R"({"path":")") + OSTREL_FIPS_MODULE_DIR + "\"}";
        EXPECT_EQ(-4, ostrelSetFipsCrypto(right.c_str()));
        EXPECT_EQ(0, ostrelIsCryptoFipsValidated());
    });
}

TEST_F(CertStoreExportsTest, DescriptorWithoutAStoreIsTheEmptiedOneAndAMissingFileQueriesToNothing)
{
    // Compared as a whole text, so the order of the keys, the absence of spaces and the default
    // values are all part of what is pinned. A new descriptor field has to be added here too.
    const std::string empty = R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})";
    EXPECT_EQ(empty, ostrelGetCertStoreDescriptor());
    const std::string missing = dir.path("missing.bin");
    // The answer is an empty text and not a null pointer; EXPECT_STREQ would tell the two apart.
    EXPECT_STREQ("", ostrelQueryCertStoreContents(missing.c_str(), "a1"));
    EXPECT_EQ(1,
              capture.count(ILogger::levelError, Interface::logTag, "cannot load certificate store '" + missing + "'"));
    // Closing with nothing open succeeds, and the descriptor afterwards is the same as before the
    // call.
    EXPECT_EQ(0, ostrelCloseCertStore());
    EXPECT_STREQ("", ostrelGetCertStoreCertificatePem("me"));
    EXPECT_EQ(empty, ostrelGetCertStoreDescriptor());
}

TEST_F(CertStoreExportsTest, QueryDescribesAnotherFileWithoutTouchingTheProcessStore)
{
    const std::string other = makeStore("other.bin", "0a0b");
    const std::string mine = dir.path("mine.bin");
    // Creating through the export also makes the new file the process store, which is why its
    // descriptor can be read on the next line. The two files have different passwords, so the
    // query has to use the one it is given.
    ASSERT_EQ(0, ostrelCreateCertStore(mine.c_str(), "0c0d"));
    // Kept as a std::string because the query below reuses the text that the returned pointer
    // refers to.
    const std::string before = ostrelGetCertStoreDescriptor();
    const std::string queried = ostrelQueryCertStoreContents(other.c_str(), "0a0b");
    EXPECT_NE(std::string::npos, queried.find("\"fileName\":\"" + other + "\"")) << queried;
    EXPECT_NE(std::string::npos, queried.find("\"hasPrivateKey\":true")) << queried;
    EXPECT_NE(std::string::npos, queried.find("\"tags\":\"-enginedefault\"")) << queried;
    EXPECT_EQ(before, ostrelGetCertStoreDescriptor());
}

TEST_F(CertStoreExportsTest, AStoreWhosePathIsNotUtf8IsDescribedWithItsCertificates)
{
    // The bytes ff and fe cannot occur in UTF-8. The file is opened under its raw name, while the
    // descriptor shows each bad byte as the replacement character U+FFFD, the bytes ef bf bd, so
    // two bad bytes become six good ones.
    const std::string path = makeStore("store\xff\xfe.bin", "0a0b");
    const std::string written = dir.path("store\xef\xbf\xbd\xef\xbf\xbd.bin");
    ASSERT_EQ(0, ostrelOpenCertStore(path.c_str(), "0a0b"));
    // Both answers share one per-thread text: each is copied before the next call.
    for (const std::string& text : {std::string(ostrelGetCertStoreDescriptor()),
                                    std::string(ostrelQueryCertStoreContents(path.c_str(), "0a0b"))}) {
        // The parser throws on invalid UTF-8, so a raw path copied into the descriptor would fail
        // the test here.
        const nlohmann::json descriptor = nlohmann::json::parse(text);
        EXPECT_EQ(written, descriptor.value("fileName", "")) << descriptor;
        ASSERT_EQ(1u, descriptor.value("certificates", nlohmann::json::array()).size()) << descriptor;
        EXPECT_EQ("me", descriptor["certificates"][0].value("id", "")) << descriptor;
        EXPECT_EQ(identity.certificatePem, descriptor["certificates"][0].value("certificatePem", "")) << descriptor;
    }
}

TEST_F(CertStoreExportsTest, PutGetReplaceTagAndDeleteKeepTheListInOrder)
{
    const std::string path = dir.path("edit.bin");
    ASSERT_EQ(0, ostrelCreateCertStore(path.c_str(), "ab12"));
    // A null key stores a certificate on its own, and null tags are accepted too.
    ASSERT_EQ(0, ostrelSetCertStoreCertificatePem("a", identity.certificatePem.c_str(), nullptr, nullptr));
    std::string descriptor = ostrelGetCertStoreDescriptor();
    EXPECT_NE(std::string::npos, descriptor.find("\"hasPrivateKey\":false")) << descriptor;
    EXPECT_EQ(identity.certificatePem, ostrelGetCertStoreCertificatePem("a"));

    ASSERT_EQ(0,
              ostrelSetCertStoreCertificatePem("b", identity.certificatePem.c_str(), identity.keyPem.c_str(), "-ca"));
    // The tags -ca and -cb have equal lengths on purpose: replacing entry b leaves the size of the
    // descriptor unchanged, while a second entry would make it longer.
    const size_t length = std::string(ostrelGetCertStoreDescriptor()).size();
    ASSERT_EQ(0,
              ostrelSetCertStoreCertificatePem("b", identity.certificatePem.c_str(), identity.keyPem.c_str(), "-cb"));
    EXPECT_EQ(length, std::string(ostrelGetCertStoreDescriptor()).size()) << "replaced, not added";
    EXPECT_EQ(0, ostrelSetCertStoreCertificateTags("a", "x y"));
    EXPECT_EQ(-4, ostrelSetCertStoreCertificateTags("nobody", "x"));
    EXPECT_EQ(0, ostrelDeleteCertStoreCertificate("b"));
    EXPECT_EQ(-4, ostrelDeleteCertStoreCertificate("b"));

    // What was saved is what a fresh open reads.
    descriptor = ostrelGetCertStoreDescriptor();
    // Opening again discards what is in memory, so equal descriptors mean that every edit had
    // already reached the file, with the order of the entries kept.
    ASSERT_EQ(0, ostrelOpenCertStore(path.c_str(), "ab12"));
    EXPECT_EQ(descriptor, ostrelGetCertStoreDescriptor());
    EXPECT_NE(std::string::npos, descriptor.find("\"tags\":\"x y\"")) << descriptor;
}

TEST_F(CertStoreExportsTest, AStoreSetFromMemoryNeverWritesTheFileOpenedBefore)
{
    const std::string a = makeStore("a.bin", "0a");
    const std::string b = makeStore("b.bin", "0b");
    const std::string aBytes = CryptoTestSupport::readWholeFile(a);
    const std::string bBytes = CryptoTestSupport::readWholeFile(b);
    ASSERT_EQ(0, ostrelOpenCertStore(a.c_str(), "0a"));
    // The image replaces the open store and cuts its tie to a.bin. The put that follows succeeds
    // in memory only, so neither file changes and the descriptor shows an empty file name.
    ASSERT_EQ(0, ostrelSetCertStore(reinterpret_cast<const uint8_t*>(bBytes.data()), bBytes.size(), "0b"));
    EXPECT_EQ(0, ostrelSetCertStoreCertificatePem("extra", identity.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_EQ(aBytes, CryptoTestSupport::readWholeFile(a));
    EXPECT_EQ(bBytes, CryptoTestSupport::readWholeFile(b));
    const std::string descriptor = ostrelGetCertStoreDescriptor();
    EXPECT_NE(std::string::npos, descriptor.find("\"fileName\":\"\"")) << descriptor;
    EXPECT_NE(std::string::npos, descriptor.find("\"id\":\"extra\"")) << descriptor;

    // The next open gives the store its file again.
    ASSERT_EQ(0, ostrelOpenCertStore(a.c_str(), "0a"));
    EXPECT_EQ(0, ostrelSetCertStoreCertificateTags("me", "-ca"));
    // The contrast to the checks above: with a file behind the store, a change of tags alone is
    // enough to rewrite it.
    EXPECT_NE(aBytes, CryptoTestSupport::readWholeFile(a));

    const uint8_t shortImage[10] = {};
    // A refused image empties the store just as a failed open does. The put below then gives -4,
    // because there is no store to put into, unlike the earlier put into a store without a file.
    EXPECT_EQ(-4, ostrelSetCertStore(shortImage, sizeof shortImage, "0a"));
    EXPECT_STREQ("", ostrelGetCertStoreCertificatePem("me"));
    EXPECT_EQ(-4, ostrelSetCertStoreCertificatePem("x", identity.certificatePem.c_str(), nullptr, nullptr));
}

TEST_F(CertStoreExportsTest, ImportCopiesOneElementWithItsTagsOrChangesNothing)
{
    const std::string source = makeStore("source.bin", "0a");
    const std::string path = dir.path("target.bin");
    ASSERT_EQ(0, ostrelCreateCertStore(path.c_str(), "0b"));
    const std::string before = CryptoTestSupport::readWholeFile(path);
    // The first import names an id the source lacks, the second gives the wrong password. Both
    // must leave the target's file byte for byte as it was.
    EXPECT_EQ(-4, ostrelImportCertStoreElementFromCertStore("copy", "nobody", source.c_str(), "0a", nullptr));
    EXPECT_EQ(-4, ostrelImportCertStoreElementFromCertStore("copy", "me", source.c_str(), "0f", nullptr));
    EXPECT_EQ(before, CryptoTestSupport::readWholeFile(path));

    // Null tags mean that the element keeps the tags it has in the source, along with its key. The
    // second import under the same id passes tags of its own, and those win.
    ASSERT_EQ(0, ostrelImportCertStoreElementFromCertStore("copy", "me", source.c_str(), "0a", nullptr));
    std::string descriptor = ostrelGetCertStoreDescriptor();
    EXPECT_NE(std::string::npos, descriptor.find("\"tags\":\"-enginedefault\"")) << descriptor;
    EXPECT_NE(std::string::npos, descriptor.find("\"hasPrivateKey\":true")) << descriptor;
    ASSERT_EQ(0, ostrelImportCertStoreElementFromCertStore("copy", "me", source.c_str(), "0a", "-ca"));
    descriptor = ostrelGetCertStoreDescriptor();
    EXPECT_NE(std::string::npos, descriptor.find("\"tags\":\"-ca\"")) << descriptor;
}

// Each call has one required text or buffer set to null and is otherwise plausible, so each
// refusal belongs to that one argument. Unlike opening a null name, none of these calls drops the
// open store, which the last line confirms.
TEST_F(CertStoreExportsTest, NullTextsAreRefusedWithoutTouchingTheStore)
{
    const std::string path = makeStore("nulls.bin", "0a");
    ASSERT_EQ(0, ostrelOpenCertStore(path.c_str(), "0a"));
    const std::string before = CryptoTestSupport::readWholeFile(path);
    const char* pem = identity.certificatePem.c_str();
    EXPECT_EQ(-4, ostrelCreateCertStore(nullptr, "0a"));
    EXPECT_EQ(-4, ostrelSetCertStoreCertificatePem(nullptr, pem, nullptr, nullptr));
    EXPECT_EQ(-4, ostrelSetCertStoreCertificatePem("me", nullptr, nullptr, nullptr));
    // A null buffer with a length of 100 must be refused before anything is read. The next call
    // has readable bytes and a null id instead.
    EXPECT_EQ(-4, ostrelSetCertStoreCertificateP12("me", nullptr, 100, "x", nullptr));
    EXPECT_EQ(-4, ostrelSetCertStoreCertificateP12(nullptr, reinterpret_cast<const uint8_t*>(pem), 10, "x", nullptr));
    EXPECT_EQ(-4, ostrelDeleteCertStoreCertificate(nullptr));
    EXPECT_EQ(-4, ostrelSetCertStoreCertificateTags(nullptr, "x"));
    EXPECT_EQ(-4, ostrelImportCertStoreElementFromCertStore(nullptr, "me", path.c_str(), "0a", nullptr));
    EXPECT_EQ(-4, ostrelImportCertStoreElementFromCertStore("x", nullptr, path.c_str(), "0a", nullptr));
    EXPECT_EQ(-4, ostrelImportCertStoreElementFromCertStore("x", "me", nullptr, "0a", nullptr));
    EXPECT_STREQ("", ostrelGetCertStoreCertificatePem(nullptr));
    EXPECT_STREQ("", ostrelQueryCertStoreContents(nullptr, nullptr));
    EXPECT_EQ(before, CryptoTestSupport::readWholeFile(path));
    EXPECT_EQ(identity.certificatePem, ostrelGetCertStoreCertificatePem("me"));
}

} // namespace

} // namespace CertStoreExportsTests
