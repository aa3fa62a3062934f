/*
 * Gives the TCP options their own reset, read and write paths. Text comes in through deserialize,
 * from_json and readFromJson and goes out through serialize, to_json and writeToJson, so both
 * directions use the derived field list.
 */
#include "shared/config/NetworkAddress.hpp"

namespace ConfigurationObjects {

// Transmit options are always written in full; there is nothing to show by example.
void NetworkTxOptions::fillWithExampleValues() {}

void TcpNetworkTxOptions::clear()
{
    priority = 3;
    ttl = -1;
}

void TcpNetworkTxOptions::readFromJson(const nlohmann::json& j)
{
    // Drops what an earlier read left before the fields are visited.
    clear();
    FieldReader reader(j);
    fields(reader);
}

void TcpNetworkTxOptions::writeToJson(nlohmann::json& j) const
{
    j = nlohmann::json::object();
    FieldWriter writer(j);
    // The cast is needed because reading and writing share one non-const fields template.
    const_cast<TcpNetworkTxOptions&>(*this).fields(writer);
}

void from_json(const nlohmann::json& j, TcpNetworkTxOptions& object)
{
    object.readFromJson(j);
}

void to_json(nlohmann::json& j, const TcpNetworkTxOptions& object)
{
    object.writeToJson(j);
}

bool TcpNetworkTxOptions::deserialize(const char* text)
{
    nlohmann::json j;
    if (!parseJson(text, j)) {
        return false;
    }
    try {
        from_json(j, *this);
        return true;
    } catch (...) {
        // A failure here comes after the reset, so the former values are gone; a parse failure
        // above leaves them.
        return false;
    }
}

std::string TcpNetworkTxOptions::serialize(int indent) const
{
    try {
        nlohmann::json j;
        to_json(j, *this);
        return dumpJson(j, indent);
    } catch (...) {
        return "{}";
    }
}

} // namespace ConfigurationObjects
