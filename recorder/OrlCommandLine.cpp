#include "recorder/OrlCommandLine.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/Utils.hpp"

namespace {

// A prefix option's value, or null when arg is not that option.
const char* valueOf(const char* arg, const char* prefix)
{
    size_t length = std::strlen(prefix);
    return std::strncmp(arg, prefix, length) == 0 ? arg + length : nullptr;
}

// Whole seconds as a 64-bit count; text that is not a number counts as 0.
int64_t toSeconds(const char* text)
{
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0)
        return 0;
    return value;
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
            std::memset(arg + 5, 'x', std::strlen(arg + 5));
        } else if ((v = valueOf(arg, "-id:")) != nullptr) {
            c.idOverride = std::string(v);
        } else if (std::strcmp(arg, "-interactive") == 0) {
            c.interactive = true;
        } else if ((v = valueOf(arg, "-mrs:")) != nullptr) {
            c.maxRunSecs = toSeconds(v);
        } else if ((v = valueOf(arg, "-loglevel:")) != nullptr || (v = valueOf(arg, "-ll:")) != nullptr) {
            c.logLevel = Utils::toInt(v, 0);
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
            ++c.removeServiceCount;
        } else {
            c.action = Action::usage;
            c.badArgument = arg;
            return c;
        }
    }
    return c;
}
