// The interface layer's four process-wide sinks of the engine's notification interfaces: each
// operation writes its debug line and hands the event to the relay (EventRelay), nothing more.
#pragma once

class Engine;
class IEngineNotifications;
class IGroupNotifications;
class IBridgeNotifications;
class IQuaystoneNotifications;

namespace NotificationSinks {

// Gives the engine the four sinks; false when one is refused.
bool subscribe(Engine& engine);

// The sinks themselves ("MyEngineNotifications", "MyGroupNotifications", "MyBridgeNotifications",
// "MyQuaystoneNotifications"), for callers that relay directly.
IEngineNotifications& engineNotifications();
IGroupNotifications& groupNotifications();
IBridgeNotifications& bridgeNotifications();
IQuaystoneNotifications& quaystoneNotifications();

} // namespace NotificationSinks
