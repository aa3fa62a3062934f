/*
 * Every configuration is accepted: the result is true, status 0.
 */
#include "engine/core/Bridge.hpp"

bool Bridge::configure(const ConfigurationObjects::Bridge& configuration, int32_t& status)
{
    status = 0;
    config = configuration;
    return true;
}
