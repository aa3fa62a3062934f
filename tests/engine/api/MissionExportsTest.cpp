// Mission generation through the interface: on "apiCallQ" once initialised, bound to the engine's
// identity or to a store element, and never writing its secrets to the log.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/api/InterfaceFrame.hpp"
#include "ostrel.h"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace MissionExportsTests {

namespace {

class MissionExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibraryTestSupport::returnToNeverSetUp();
        ASSERT_TRUE(ostrelWin32LibraryInit());
        setLogger(&capture);
    }
    void TearDown() override
    {
        ostrelShutdown();
        setLogger(nullptr);
    }

    TemporaryDirectory dir;
    CapturingLogger capture;
    CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
};

TEST_F(MissionExportsTest, MissionsNeedAnInitialisedEngineAndACertificateWithItsKey)
{
    EXPECT_STREQ("", ostrelGenerateMission("secret passphrase", 1, nullptr, nullptr));
    const std::string policy = nlohmann::json{
        {"dataDirectory", dir.path("data")},
        {"networking", {{"defaultNic", "lo"}}},
        {"security", {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}},
        {"internals",
         {{"watchdog",
           {{"enabled", false}}}}}}.dump();
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelSetLogLevel(4));

    // Without ostrelStart, bound to the engine's identity.
    const std::string mission = ostrelGenerateMission("secret passphrase", 1, "relay.example", nullptr);
    ASSERT_NE("", mission);
    EXPECT_EQ(2u, nlohmann::json::parse(mission)["groups"].size());
    EXPECT_NE(std::string::npos, mission.find("\n   \"description\"")) << "indented by 3";
    EXPECT_STREQ("", ostrelGenerateMission("secret passphrase", 5460, nullptr, nullptr));

    // A store element: by id, or the one tagged "-enginedefault".
    const std::string store = dir.path("store.bin");
    ASSERT_EQ(0, ostrelCreateCertStore(store.c_str(), "5A7E9C3D1B0F"));
    ASSERT_EQ(0, ostrelSetCertStoreCertificatePem("me", identity.certificatePem.c_str(), identity.keyPem.c_str(), "x"));
    EXPECT_STREQ("", ostrelGenerateMissionUsingCertStore("secret passphrase", 1, nullptr, nullptr, store.c_str(),
                                                         "5A7E9C3D1B0F", nullptr));
    EXPECT_EQ(
        1, capture.count(ILogger::levelError, "Engine", "no certificate and/or key available for mission generation"));
    const std::string byId = ostrelGenerateMissionUsingCertStore("secret passphrase", 1, "relay.example", nullptr,
                                                                 store.c_str(), "5A7E9C3D1B0F", "me");
    ASSERT_NE("", byId);
    nlohmann::json a = nlohmann::json::parse(mission);
    nlohmann::json b = nlohmann::json::parse(byId);
    EXPECT_EQ(a["groups"], b["groups"]) << "the same certificate and key give the same groups";

    for (const CapturedLine& line : capture.lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("secret passphrase")) << line.text;
        EXPECT_EQ(std::string::npos, line.text.find("5A7E9C3D1B0F")) << line.text;
        for (const nlohmann::json& group : a["groups"])
            EXPECT_EQ(std::string::npos, line.text.find(group["cryptoPassword"].get<std::string>())) << line.text;
    }
}

} // namespace

} // namespace MissionExportsTests
