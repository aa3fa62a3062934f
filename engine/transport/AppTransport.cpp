#include "engine/transport/AppTransport.hpp"

#include <system_error>

#include "shared/logging/Logger.hpp"
#include "shared/memory/IBuffer.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/packets/IPooledPacket.hpp"
#include "shared/platform/Platform.hpp"

namespace {

constexpr const char* tag = "AppTrans";
constexpr const char* readerTag = "Engine";
constexpr const char* deviceJson = "{}";

} // namespace

AppTransport::AppTransport(const char* id, int queueItemKind, IPacketReceiver* receiver, std::uint64_t receiverContext,
                           NetworkDeviceCallback deviceCallback, std::uint16_t deviceId)
    : IDatagramSocketConnection(id, queueItemKind, receiver, receiverContext), deviceId(deviceId),
      deviceCallback(deviceCallback)
{
    getLogger()->i(tag, "ctor() %p", static_cast<void*>(this));
}

AppTransport::~AppTransport()
{
    stop();
    getLogger()->i(tag, "~dtor() %p", static_cast<void*>(this));
}

bool AppTransport::start()
{
    if (running) {
        return true;
    }
    getLogger()->i(tag, "start() %p", static_cast<void*>(this));
    if (reader.joinable()) {
        stop(); // a reader told to stop from its own callback
        if (reader.joinable()) {
            return false;
        }
    }
    if (networkDeviceStart(deviceId, deviceJson, deviceCallback) != 0) {
        return false;
    }
    readerStarted.reset();
    readerDone.reset();
    running = true;
    try {
        reader = std::thread(&AppTransport::readerThread, this);
    } catch (const std::system_error&) {
        running = false;
        getLogger()->e(tag, "{%p} cannot start reader thread", static_cast<void*>(this));
        networkDeviceStop(deviceId, deviceJson, deviceCallback);
        return false;
    }
    readerStarted.wait();
    return true;
}

bool AppTransport::stop()
{
    getLogger()->i(tag, "stop() %p", static_cast<void*>(this));
    if (running) {
        running = false;
        networkDeviceStop(deviceId, deviceJson, deviceCallback);
    }
    // From a receiver callback on the reader itself the thread ends on its own; the owner's next
    // stop() or start(), or the destructor, joins it.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) {
        readerDone.wait();
        reader.join();
    }
    return true;
}

void AppTransport::enqueue(ReferencedBuffer* buffer)
{
    getLogger()->i(tag, "enqueue(referenced buffer) %p", static_cast<void*>(this));
    if (buffer != nullptr) {
        buffer->release();
    }
}

void AppTransport::send(IPooledPacket* packet)
{
    if (packet == nullptr) {
        return;
    }
    networkDeviceWrite(deviceId, packet->data(), packet->size(), 0, deviceJson, deviceCallback);
    releasePooledPacket(packet);
}

bool AppTransport::isQueueEmpty()
{
    getLogger()->i(tag, "isQueueEmpty %p", static_cast<void*>(this));
    return true;
}

int AppTransport::readFromDevice(unsigned char* buffer, int timeoutMs)
{
    const int count = networkDeviceRead(deviceId, buffer, readBufferBytes, timeoutMs, deviceJson, deviceCallback);
    // A host that claims more than the buffer holds would have us read past it.
    if (count > static_cast<int>(readBufferBytes)) {
        getLogger()->e(tag, "{%p} device %u read %d bytes into a buffer of %zu", static_cast<void*>(this),
                       static_cast<unsigned>(deviceId), count, readBufferBytes);
        return -1;
    }
    return count;
}

int AppTransport::receive(IBuffer* buffer, int timeoutMs)
{
    // Its own area: the reader thread may be reading into readBuffer at the same time.
    unsigned char bytes[readBufferBytes];
    const int count = readFromDevice(bytes, timeoutMs);
    if (count < 1) {
        return count;
    }
    if (buffer != nullptr) {
        buffer->assign(bytes, static_cast<std::size_t>(count));
    }
    return count;
}

void AppTransport::readerThread()
{
    platformSetThreadName("appTransRdr");
    getLogger()->d(readerTag, "{%p} starting reader", static_cast<void*>(this));
    readerStarted.notify();
    receiver->onPacketReceiverConnected(receiverContext);

    while (running) {
        const int count = readFromDevice(readBuffer, readTimeoutMs);
        if (count < 1 || !running) {
            continue;
        }
        ReferencedBuffer* buffer = receiver->onPacketReceiverAllocateReferencedBuffer(receiverContext, readBuffer,
                                                                                      static_cast<std::size_t>(count));
        if (buffer != nullptr) {
            receiver->onPacketReceived(receiverContext, buffer);
        }
    }

    receiver->onPacketReceiverDisconnected(receiverContext);
    getLogger()->d(readerTag, "{%p} done", static_cast<void*>(this));
    readerDone.notify();
    platformForgetThreadName();
}
