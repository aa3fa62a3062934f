/*
 * Emits the three SmartBuffer instantiations that the header declares extern.
 */
#include "shared/memory/SmartBuffer.hpp"

template class SmartBuffer<unsigned char>;
template class SmartBuffer<short>;
template class SmartBuffer<float>;
