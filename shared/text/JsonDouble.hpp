// A double as the JSON library writes it: the texts we write ourselves (event texts, which are
// signed, stored and compared with what the library writes when it reads them back) must not
// differ from the library's by a byte. Its form is "%g"-like with ".0" on whole numbers ("1.0",
// "-0.0"), fixed-point from 1e-4 up to 1e15, a signed exponent of at least two digits beyond
// ("1e-05", "1.5e+16", "1e+100"), and null for NaN and the infinities.
#pragma once

#include <string>

namespace Utils {

void appendJsonDouble(std::string& out, double value);

} // namespace Utils
