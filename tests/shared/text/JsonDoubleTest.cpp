#include "shared/text/JsonDouble.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace JsonDoubleTests {

namespace {

std::string written(double value)
{
    std::string out = "x"; // appends, never replaces
    Utils::appendJsonDouble(out, value);
    return out.substr(1);
}

// The texts the event files and reports already hold, byte for byte.
TEST(JsonDouble, WritesWhatTheJsonLibraryWrites)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {2000.0, "2000.0"},
        {1234.5678, "1234.5678"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0 * 1000.0, "666.6666666666666"},
        {160.0 / 44100.0 * 1000.0, "3.6281179138321997"},
        // Not std::to_chars's shortest form (7.052154195011338): a writer built on it would
        // differ here from what the library writes when it reads the text back.
        {311.0 / 44100.0 * 1000.0, "7.0521541950113376"},
        {311.0 / 44100.0 / 2.0 * 1000.0, "3.5260770975056688"},
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123456789012345.0, "123456789012345.0"},
        {999999999999999.0, "999999999999999.0"},
        {1e15, "1e+15"},
        {1234567890123456.0, "1.234567890123456e+15"},
        {9007199254740993.0, "9.007199254740992e+15"}, // 2^53 + 1 is not a double
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e100, "1e+100"},
        {-2.5e-100, "-2.5e-100"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::epsilon(), "2.220446049250313e-16"},
        {static_cast<double>(UINT64_MAX), "1.8446744073709552e+19"},
        {std::nan(""), "null"},
        {-std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(written(c.value), c.text);
    }
}

} // namespace

} // namespace JsonDoubleTests
