/*
 * Fills the presence types with fixed sample values; the descriptor calls the same method on the
 * parts it holds.
 */
#include "shared/descriptors/PresenceDescriptor.hpp"

namespace ConfigurationObjects {

void PresenceDescriptorGroupItem::fillWithExampleValues()
{
    groupId = "{123-456}";
    alias = "MYALIAS";
    status = 0;
}

void Location::fillWithExampleValues()
{
    ts = 123456;
    latitude = 123.456;
    longitude = 456.789;
    altitude = 123.0;
    direction = 1.0;
    speed = 1234.0;
}

void Connectivity::fillWithExampleValues()
{
    // Must not be 0, or the sample would be written as null.
    type = 1;
    strength = 2;
    rating = 3;
}

void Power::fillWithExampleValues() {}

void PresenceDescriptor::fillWithExampleValues()
{
    // Comes before the push_back below, so that a second fill doesn't leave two items in
    // groupAliases.
    clear();
    self = true;
    ts = 123;
    nextUpdate = 0;
    identity.fillWithExampleValues();
    comment = "This is a comment";
    disposition = 123;
    PresenceDescriptorGroupItem item;
    item.fillWithExampleValues();
    groupAliases.push_back(item);
    location.fillWithExampleValues();
    custom = "{}";
    announceOnReceive = true;
    connectivity.fillWithExampleValues();
    power.fillWithExampleValues();
}

} // namespace ConfigurationObjects
