// Feeds arbitrary text to the reader every host, peer, device and file text goes through, with a
// depth limit taken from the first byte (0 to 15, so the limit is met often), and holds it to the
// JSON library's own depth-limited read (its callback parser, whose cost is the square of a wide
// array's length but whose answers are the reference): the same value, or the same refusal with
// the same reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/config/ConfigurationObjectBase.hpp"

namespace {

// What a read gave: the value's compact text, or the kind and text of the error.
std::string outcome(const std::string_view text, int maxDepth, bool reference)
{
    try {
        nlohmann::json value;
        if (reference) {
            const auto limit = [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
                if ((event == nlohmann::json::parse_event_t::object_start
                     || event == nlohmann::json::parse_event_t::array_start)
                    && depth >= maxDepth)
                    throw ConfigurationObjects::JsonNestedTooDeeply(maxDepth);
                return true;
            };
            value = nlohmann::json::parse(text.begin(), text.end(), limit, true, false);
        } else {
            value = ConfigurationObjects::parseJsonText(text, maxDepth);
        }
        return "value " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " "
               + std::to_string(static_cast<int>(value.type()));
    } catch (const ConfigurationObjects::JsonNestedTooDeeply& error) {
        return std::string("deep ") + error.what();
    } catch (const nlohmann::json::parse_error& error) {
        return std::string("parse ") + error.what() + " @" + std::to_string(error.byte);
    } catch (const nlohmann::json::exception& error) {
        return std::string("json ") + error.what();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int maxDepth = data[0] & 0x0F;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (outcome(text, maxDepth, false) != outcome(text, maxDepth, true))
        __builtin_trap();
    return 0;
}
