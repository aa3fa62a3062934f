#include "shared/config/TxAudio.hpp"

namespace ConfigurationObjects {

// Per-transmission values have no example form: a host always sends what it means.
void TxAudioUri::fillWithExampleValues() {}

void AdvancedTxParams::fillWithExampleValues() {}

} // namespace ConfigurationObjects
