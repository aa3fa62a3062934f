// Asset reports as a gateway could send them: the first line is the asset id, the rest the group
// configuration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/AssetScreen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string id = newline == std::string::npos ? input : input.substr(0, newline);
    const std::string json = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    (void)AssetScreen::problem(id, json);
    return 0;
}
