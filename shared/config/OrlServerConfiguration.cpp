/*
 * Reads the recorder's "nsm" section in either of two forms, chosen by the keys it holds.
 */
#include "shared/config/OrlServerConfiguration.hpp"

namespace ConfigurationObjects {

void OrlServerConfiguration::readNsm(const nlohmann::json& j)
{
    // Reset before the checks, so a missing or non-object section leaves defaults instead of
    // earlier values.
    nsm.clear();
    const nlohmann::json* value = Detail::findKey("nsm", j);
    if (value == nullptr || !value->is_object()) {
        return;
    }
    static const char* const nodeKeys[] = {
        "stateMachine",          "cot", "scripts", "periodics", "electionGate", "activeHealthCheck", "statusReport",
        "multicastInterfaceName"};
    bool wholeNode = false;
    for (const char* key : nodeKeys) {
        // Presence alone decides, whatever the value: {"cot":null} is read as a whole node, while
        // {"id":"x"} sets nsm.stateMachine.id and not nsm.id.
        if (value->contains(key)) {
            wholeNode = true;
            break;
        }
    }
    // Neither reader has a required key, so only running out of memory could leave here.
    Detail::swallowErrors([&] {
        if (wholeNode) {
            from_json(*value, nsm);
        } else {
            from_json(*value, nsm.stateMachine);
        }
    });
}

} // namespace ConfigurationObjects
