/*
 * Judges a prefix by its length first, then by a scan of its bytes.
 */
#include "shared/text/DirectoryName.hpp"

namespace Utils {

namespace {

constexpr std::size_t maximumPrefixBytes = 200;

bool holdsSeparatorOrControl(const std::string& text)
{
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would otherwise be negative and count as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

} // namespace

bool isUsableFileNamePrefix(const std::string& text)
{
    return text.size() <= maximumPrefixBytes && !holdsSeparatorOrControl(text);
}

} // namespace Utils
