/*
 * Checks the written form of a network interface and of a list of them. The cleared and sample
 * values are compared whole, so a new, renamed or dropped key fails here. Lists must keep their
 * order, because the same interface can appear once per address.
 */
#include "shared/config/NetworkInterfaceDevice.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace NetworkInterfaceDeviceTests {

using namespace ConfigurationObjects;
using nlohmann::json;

TEST(NetworkInterfaceDevice, ClearedDeviceWritesNineKeys)
{
    // Comparing raw text also fixes the sorted key order and the compact form.
    EXPECT_EQ(NetworkInterfaceDevice().serialize(-1),
              R"({"address":"","available":false,"description":"","family":-1,"friendlyName":"",)"
              R"("hardwareAddress":"","isLoopback":false,"name":"","supportsMulticast":false})");
}

TEST(NetworkInterfaceDevice, SampleValues)
{
    NetworkInterfaceDevice device;
    device.address = "10.0.0.1";
    device.fillWithExampleValues();
    EXPECT_FALSE(device.isExampleFilled());
    EXPECT_EQ(device.family, 1);
    EXPECT_EQ(json::parse(device.serialize(-1)),
              json::parse(R"({"name":"en0","friendlyName":"Wi-Fi","description":"A wi-fi adapter","family":1,
                              "address":"127.0.0.1","available":true,"isLoopback":true,"supportsMulticast":false,
                              "hardwareAddress":"DE:AD:BE:EF:01:02:03"})"));
    device.clear();
    EXPECT_EQ(device, NetworkInterfaceDevice());
}

TEST(NetworkInterfaceDevice, ListInOrder)
{
    ListOfNetworkInterfaceDevice list;
    EXPECT_EQ(list.serialize(-1), R"({"list":[]})");
    NetworkInterfaceDevice v4;
    v4.name = "eth0";
    v4.family = 2;
    v4.address = "192.0.2.10";
    // Both entries share the name eth0 and differ only in family and address.
    NetworkInterfaceDevice v6 = v4;
    v6.family = 23;
    v6.address = "2001:db8::10";
    list.list = {v4, v6};
    const json j = json::parse(list.serialize(-1));
    ASSERT_EQ(j["list"].size(), 2u);
    EXPECT_EQ(j["list"][0]["family"], 2);
    EXPECT_EQ(j["list"][1]["address"], "2001:db8::10");

    NetworkInterfaceDevice moved = std::move(v6);
    EXPECT_EQ(moved.address, "2001:db8::10");
}

} // namespace NetworkInterfaceDeviceTests
