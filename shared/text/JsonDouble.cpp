#include "shared/text/JsonDouble.hpp"

#include <nlohmann/json.hpp>

namespace Utils {

// Through the library's public writer rather than std::to_chars: its digits come from Grisu2,
// which is not always the shortest or the closest (7.0521541950113376 where std::to_chars
// gives 7.052154195011338, 311 samples at 44.1 kHz), so the same form built on std::to_chars
// differs for about one double in ten thousand.
void appendJsonDouble(std::string& out, double value)
{
    out += nlohmann::json(value).dump();
}

} // namespace Utils
