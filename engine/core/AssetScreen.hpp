// Asset reports come from radio gateways on the network, and each one becomes a group: what one
// says is screened before anything is made of it. Refused are an asset id that could not name a
// group's directory, a configuration that is not a JSON object (or is nested absurdly deep), one
// whose "id" is not the asset id (its group could never be found again to be deleted, and a
// stream of such reports would grow the groups without bound), and one holding a text that begins
// with "@" at any depth (a certificate reference, which would read local files or the store).
#pragma once

#include <string>

namespace AssetScreen {

constexpr int maxDepth = 64;

// Null when the asset may become a group; otherwise a short static text saying why not.
const char* problem(const std::string& assetId, const std::string& groupJson);

} // namespace AssetScreen
