/*
 * Holds the configuration and default answers that concrete datagram paths build on; no socket is
 * opened here. Setters store their values unchecked in protected fields for a derived class to
 * use, with null text stored as empty. The receive and socket getters answer -1 unless overridden.
 * Extra destinations gather in a list that is copied out or searched together with the main
 * transmit address.
 */
#include "engine/transport/IDatagramSocketConnection.hpp"

#include <cstdio>

IDatagramSocketConnection::IDatagramSocketConnection(const char* id, int queueItemKind, IPacketReceiver* receiver,
                                                     std::uint64_t receiverContext)
    : id(id != nullptr && id[0] != '\0' ? id : "?"), queueItemKind(queueItemKind), receiver(receiver),
      receiverContext(receiverContext)
{
    // Reads the member, since the parameter of the same name may be null. The 256-byte tag keeps
    // at most 251 characters of the id after "dgs."; the id itself stays whole.
    std::snprintf(name, sizeof(name), "dgs.%s", this->id.c_str());
}

IDatagramSocketConnection::~IDatagramSocketConnection() = default;

void IDatagramSocketConnection::setNicName(const char* value)
{
    nicName = value != nullptr ? value : "";
}
void IDatagramSocketConnection::setRxAddress(const char* value)
{
    rxAddress = value != nullptr ? value : "";
}
void IDatagramSocketConnection::setRxPort(int port)
{
    rxPort = port;
}
void IDatagramSocketConnection::setTxAddress(const char* value)
{
    txAddress = value != nullptr ? value : "";
}
void IDatagramSocketConnection::setTxPort(int port)
{
    txPort = port;
}
void IDatagramSocketConnection::setTxPriority(int priority)
{
    txPriority = priority;
}
void IDatagramSocketConnection::setTxTtl(int ttl)
{
    txTtl = ttl;
}
void IDatagramSocketConnection::setMulticastRejoinSecs(int seconds)
{
    multicastRejoinSecs = seconds;
}
void IDatagramSocketConnection::setTxBufferOffset(std::uint64_t offset)
{
    txBufferOffset = offset;
}
void IDatagramSocketConnection::setUserValue(int value)
{
    userValue = value;
}
int IDatagramSocketConnection::getUserValue()
{
    return userValue;
}
void IDatagramSocketConnection::setUserText(const char* text)
{
    userText = text != nullptr ? text : "";
}
const char* IDatagramSocketConnection::getUserText()
{
    // Points into the member string: valid until the next setUserText() or the end of this object.
    return userText.c_str();
}

int IDatagramSocketConnection::receive(IBuffer*, int)
{
    return -1;
}

void IDatagramSocketConnection::setTxEnabled(bool enabled)
{
    txEnabled = enabled;
}
void IDatagramSocketConnection::setRxEnabled(bool enabled)
{
    rxEnabled = enabled;
}

std::string IDatagramSocketConnection::describe()
{
    // With nothing configured this gives ":-1/:-1".
    return rxAddress + ":" + std::to_string(rxPort) + "/" + txAddress + ":" + std::to_string(txPort);
}

int IDatagramSocketConnection::getRxSocket()
{
    return -1;
}
int IDatagramSocketConnection::getTxSocket()
{
    return -1;
}

void IDatagramSocketConnection::addAdditionalTxAddress(const char* address, int port)
{
    // Starts with resolvedLength 0, so it counts as unresolved; duplicates are kept.
    AdditionalTxAddress entry;
    entry.address = address != nullptr ? address : "";
    entry.port = port;
    additionalTxAddresses.push_back(entry);
}

void IDatagramSocketConnection::getAdditionalTxAddresses(std::vector<std::pair<std::string, int>>& out)
{
    out.clear();
    for (const AdditionalTxAddress& entry : additionalTxAddresses) {
        out.emplace_back(entry.address, entry.port);
    }
}

bool IDatagramSocketConnection::hasAddress(const char* text)
{
    // An unset transmit address is stored as empty text, so an empty query would otherwise match
    // it.
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    // Compares the exact text and ignores ports: two spellings of one host differ.
    if (txAddress == text) {
        return true;
    }
    for (const AdditionalTxAddress& entry : additionalTxAddresses) {
        if (entry.address == text) {
            return true;
        }
    }
    return false;
}
