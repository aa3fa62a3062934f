/*
 * Fills the fixed text fields of an interface record and joins its address list. All setters go
 * through setField.
 */
#include "shared/net/NetworkInterfaceInfo.hpp"

#include "shared/text/TextUtils.hpp"

namespace {

// N is deduced from the array itself, so the limit always matches the field. A null text is passed
// on as an empty one.
template <size_t N> void setField(char (&field)[N], const char* text)
{
    Utils::copyUtf8Truncated(field, text != nullptr ? text : "", N, true);
}

} // namespace

void NetworkInterfaceInfo::clear()
{
    *this = NetworkInterfaceInfo();
}

std::string NetworkInterfaceInfo::addressesText() const
{
    std::string text;
    for (size_t i = 0; i < addresses.size(); ++i) {
        // The separator precedes each address but the first.
        if (i > 0) {
            text += ", ";
        }
        text += addresses[i];
    }
    return text;
}

void NetworkInterfaceInfo::setName(const char* text)
{
    setField(name, text);
}
void NetworkInterfaceInfo::setFriendlyName(const char* text)
{
    setField(friendlyName, text);
}
void NetworkInterfaceInfo::setDescription(const char* text)
{
    setField(description, text);
}
void NetworkInterfaceInfo::setAddress(const char* text)
{
    setField(address, text);
}
void NetworkInterfaceInfo::setHardwareAddress(const char* text)
{
    setField(hardwareAddress, text);
}
