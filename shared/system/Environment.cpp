#include "shared/system/Environment.hpp"

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "shared/text/TextUtils.hpp"

namespace Utils {

namespace {

constexpr const char* referenceStart = "$@{";
constexpr size_t referenceStartLength = 3;
// A value taken into an expansion is cut to this many characters.
constexpr size_t maxReferenceValueLength = 511;
// Backstops for texts whose values only form new references together with the text around them
// (a value of "$@{" for instance); no graph check can see those coming.
constexpr size_t maxExpandedLength = 64 * 1024;
constexpr int maxSubstitutions = 1024;
constexpr size_t maxNamesVisited = 1024;

std::string referenceValue(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return {};
    return std::string(value, strnlen(value, maxReferenceValueLength));
}

// The names a value refers to, found the way the expansion finds them.
std::vector<std::string> referencedNames(const std::string& value)
{
    std::vector<std::string> names;
    size_t pos = 0;
    for (;;) {
        const size_t start = value.find(referenceStart, pos);
        if (start == std::string::npos)
            break;
        const size_t close = value.find('}', start + referenceStartLength);
        if (close == std::string::npos)
            break;
        names.push_back(value.substr(start + referenceStartLength, close - start - referenceStartLength));
        pos = close + 1;
    }
    return names;
}

// Whether expanding name leads back to name itself, directly or through other variables.
bool isOnCycle(const std::string& name)
{
    std::set<std::string> visited;
    std::vector<std::string> pending = referencedNames(referenceValue(name));
    while (!pending.empty()) {
        std::string next = std::move(pending.back());
        pending.pop_back();
        if (next == name)
            return true;
        if (!visited.insert(next).second)
            continue;
        if (visited.size() > maxNamesVisited)
            return false; // the substitution bounds below still end the expansion
        for (auto& n : referencedNames(referenceValue(next)))
            pending.push_back(std::move(n));
    }
    return false;
}

} // namespace

bool getEnv(const char* name, char* buffer, size_t bufferSize)
{
    if (name == nullptr || buffer == nullptr || bufferSize == 0)
        return false;
    const char* value = std::getenv(name);
    if (value == nullptr)
        return false;
    const size_t length = strnlen(value, bufferSize - 1);
    std::memcpy(buffer, value, length);
    buffer[length] = '\0';
    return true;
}

std::string getEnvString(const char* name, const char* defaultText)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value != nullptr)
        return value;
    return defaultText != nullptr ? defaultText : "";
}

bool getEnvBool(const char* name, bool defaultValue)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr)
        value = defaultValue ? "Y" : "N";
    const char c = value[0];
    return c == 'T' || c == 't' || c == 'Y' || c == 'y' || c == '1';
}

std::string expandEnvironmentReferences(const char* text)
{
    if (text == nullptr)
        return {};
    std::string copy = text;
    for (int substitutions = 0; substitutions < maxSubstitutions; ++substitutions) {
        const size_t start = copy.find(referenceStart);
        if (start == std::string::npos)
            break;
        const size_t close = copy.find('}', start + referenceStartLength);
        if (close == std::string::npos)
            break;
        const std::string name = copy.substr(start + referenceStartLength, close - start - referenceStartLength);
        // A variable on a cycle has no value that could ever be written out: it counts as unset.
        const std::string value = isOnCycle(name) ? std::string() : referenceValue(name);
        std::string expanded = replaceAll(copy, referenceStart + name + "}", value);
        if (expanded.size() > maxExpandedLength)
            break;
        copy = std::move(expanded);
    }
    return copy;
}

} // namespace Utils
