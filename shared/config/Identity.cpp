/*
 * Supplies the override that leaves an identity untouched when samples are requested.
 */
#include "shared/config/Identity.hpp"

namespace ConfigurationObjects {

void Identity::fillWithExampleValues() {}

} // namespace ConfigurationObjects
