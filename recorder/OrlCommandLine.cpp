/*
 * Parses argv in one pass from left to right, filling an OrlCommandLine whose action stays run
 * unless an argument changes it. Options that carry a value are matched by prefix, the others by
 * exact comparison. --version, -svcinstall, an unknown argument and a refused value each end the
 * pass at once, so later arguments are not looked at. When an option is repeated, the last value
 * wins.
 */
#include "recorder/OrlCommandLine.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include "shared/Utils.hpp"

namespace {

// A prefix option's value, or null when arg is not that option.
const char* valueOf(const char* arg, const char* prefix)
{
    // The prefix includes its colon, so "-cs:" does not match "-csp:ab" and the order of the tests
    // does not matter. "-cfg:" alone gives a pointer to an empty string, not null, and so counts
    // as given.
    size_t length = std::strlen(prefix);
    return std::strncmp(arg, prefix, length) == 0 ? arg + length : nullptr;
}

// A whole decimal number from low to high, or nothing: a switch whose value is not one is refused
// rather than read as 0, which would run without the limit or at another level than asked.
std::optional<int64_t> numberIn(const char* text, int64_t low, int64_t high)
{
    int64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    // "" leaves stop at text, "10s" stops before the s, and a number too large for int64_t sets
    // error; from_chars also takes no leading blank or plus sign.
    if (stop == text || stop != end || error != std::errc() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Works on a copy of what was parsed so far, so the caller still gets the options that stood
// before the refused one.
OrlCommandLine refused(OrlCommandLine c, const char* arg, const char* reason)
{
    c.action = OrlCommandLine::Action::badValue;
    c.badArgument = arg;
    c.badValueReason = reason;
    return c;
}

} // namespace

const char* OrlCommandLine::usageLine()
{
    return "usage: orld [-id:<id>] [-cfg:<config_file>] [-qs:<qs_override_file>] [-cs:<cert_store>] "
           "[-csp:<cert_store_pwd_hex>] [-interactive] [-loglevel:<level>|-ll:<level>] [-logfd:<fd>] "
           "[-mrs:<max_run_secs>] [-nosyslog] [--version] [-svcinstall] [-svcremove]";
}

OrlCommandLine OrlCommandLine::parse(int argc, char** argv)
{
    OrlCommandLine c;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        const char* v = nullptr;
        if (std::strcmp(arg, "--version") == 0) {
            c.action = Action::version;
            return c;
        } else if ((v = valueOf(arg, "-cfg:")) != nullptr) {
            c.configurationPath = v;
            c.configurationGiven = true;
        } else if ((v = valueOf(arg, "-cs:")) != nullptr) {
            c.certStoreOverride = std::string(v);
        } else if ((v = valueOf(arg, "-csp:")) != nullptr) {
            c.certStorePasswordOverride = std::string(v);
            // Must follow the copy above, since v points into the same bytes. 5 is the length of
            // "-csp:", and the terminator stays, so "-csp:ab12" becomes "-csp:xxxx".
            std::memset(arg + 5, 'x', std::strlen(arg + 5));
        } else if ((v = valueOf(arg, "-id:")) != nullptr) {
            c.idOverride = std::string(v);
        } else if (std::strcmp(arg, "-interactive") == 0) {
            c.interactive = true;
        } else if ((v = valueOf(arg, "-mrs:")) != nullptr) {
            const std::optional<int64_t> seconds = numberIn(v, 0, OrlCommandLine::maxRunSecsLimit);
            if (!seconds)
                return refused(c, arg, "needs a whole number of seconds, 0 for no limit");
            c.maxRunSecs = *seconds;
        } else if ((v = valueOf(arg, "-loglevel:")) != nullptr || (v = valueOf(arg, "-ll:")) != nullptr) {
            const std::optional<int64_t> level = numberIn(v, 0, 4);
            if (!level)
                return refused(c, arg, "needs a level from 0 (fatal) to 4 (debug)");
            c.logLevel = static_cast<int>(*level);
        } else if ((v = valueOf(arg, "-logfd:")) != nullptr) {
            // Anything but a number is -1, which the start refuses.
            c.logFd = Utils::toInt(v, -1);
        } else if (std::strcmp(arg, "-nosyslog") == 0) {
            c.noSyslog = true;
        } else if ((v = valueOf(arg, "-qs:")) != nullptr) {
            c.quaystoneOverridePath = std::string(v);
        } else if (std::strcmp(arg, "-svcinstall") == 0) {
            c.action = Action::svcinstall;
            return c;
        } else if (std::strcmp(arg, "-svcremove") == 0) {
            // No return here: the arguments after it still decide the action, so "-svcremove
            // -svcinstall" ends with a count of 1 and the action svcinstall.
            ++c.removeServiceCount;
        } else {
            c.action = Action::usage;
            c.badArgument = arg;
            return c;
        }
    }
    return c;
}
