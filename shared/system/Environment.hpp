// Environment switches and the "$@{NAME}" references in configured texts.
#pragma once

#include <cstddef>
#include <string>

namespace Utils {

// Copies the variable's value with its terminating NUL into buffer. A value longer than
// bufferSize - 1 bytes is cut so that nothing is ever written past the buffer. False, buffer
// untouched, when the variable is not set (or bufferSize is 0).
bool getEnv(const char* name, char* buffer, size_t bufferSize);
// The variable's value; defaultText (or the empty text for null) when it is not set.
std::string getEnvString(const char* name, const char* defaultText);
// True when the value (or "Y"/"N" for an unset variable, by defaultValue) begins with
// T, t, Y, y or 1. A variable set to the empty text is false.
bool getEnvBool(const char* name, bool defaultValue);
// Replaces every "$@{NAME}" by the variable's value (the empty text when unset), expanding
// references inside values in turn. A reference that leads back to itself, directly or through
// other variables, expands to the empty text, so the expansion always ends.
std::string expandEnvironmentReferences(const char* text);
inline std::string expandEnvironmentReferences(const std::string& text)
{
    return expandEnvironmentReferences(text.c_str());
}

} // namespace Utils
