// Strict number parsing and the small text functions every subsystem uses. None keeps state,
// takes a lock, throws or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Utils {

// Decimal signed 32-bit integer: optional leading white space and sign, at least one digit,
// nothing after. False (out unchanged) for null arguments, no digits, trailing text or overflow.
bool parseInt(const char* text, int* out);
int toInt(const char* text, int defaultValue);
// As parseInt for unsigned 32-bit values; a '-' after the leading white space is refused.
bool parseUnsigned(const char* text, unsigned* out);
unsigned toUnsigned(const char* text, unsigned defaultValue);
// The unsigned decimal number that is the whole of text: digits only (no sign, no white space), at
// least one, at most max. Nothing for anything else, including a number too large for 64 bits.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max = UINT64_MAX);
// The decimal digits at the front of text (no sign, no white space) as a number, max when larger
// (however many digits follow); 0 when text does not start with a digit. What follows is ignored.
uint64_t leadingDecimal(std::string_view text, uint64_t max);

// Cuts text at every character of delimiters, dropping empty pieces. With atFront each piece is
// inserted at the front, so the result holds them last-first.
std::vector<std::string> split(const std::string& text, const std::string& delimiters, bool atFront = false);
// Removes every trailing, then every leading character that is in characters.
void trim(std::string& text, const std::string& characters);
// Every occurrence of from (left to right, never re-scanning inserted text) replaced by to.
// An empty from leaves the text unchanged.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to);
// Every CR LF pair becomes LF, in one left-to-right pass.
void normalizeLineEndings(std::string& text);
// Finds key (case-insensitive, first occurrence only) followed by '=' and copies its value, at
// most outSize bytes and without a NUL, to out; returns the number of bytes copied. found (may be
// null) tells whether the key occurs at all. Quoted values keep blanks, ',' and ';'.
size_t findKeyValue(const char* text, const char* key, char* out, size_t outSize, bool* found);
// Non-printable ASCII, white space, ',', '/', ';' and '\' become '_'.
std::string sanitizeFileName(const char* text);
// "1 year, 2 days" style: years, weeks, days, hours, minutes, seconds; zero parts left out.
std::string durationToText(uint64_t seconds);
// time in 100-nanosecond units since 1970 UTC as "YYYY-MM-DDTHH:MM:SS.000Z"; the empty text when
// the time cannot be broken down.
std::string toIso8601(int64_t time);
// NUL-terminated UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string wideToUtf8(const char16_t* wide);
// Copies the longest beginning of source shorter than size bytes that ends on a UTF-8 character
// boundary; with terminate a NUL follows it. Nothing at all is written when size is 0.
char* copyUtf8Truncated(char* destination, const char* source, size_t size, bool terminate);
// Where text stops being well-formed UTF-8 (an overlong form, a surrogate, a code point above
// U+10FFFF, a cut or stray sequence): the offset of that sequence's first byte, or text.size()
// when all of it is well formed.
size_t utf8ValidLength(std::string_view text);
// What a log line shows of a text that a host or a peer handed in: the text itself when it holds at
// most limit bytes, else its first limit bytes (cut back to a character boundary), "..." and its
// whole length, as in "{\"a\":1, ... (1048576 bytes)". A megabyte text then costs a short line.
std::string logExcerpt(std::string_view text, size_t limit = 200);
// The same; null reads as the empty text.
std::string logExcerpt(const char* text, size_t limit = 200);
// Every byte replaced by its bitwise complement.
void invertBytes(void* bytes, size_t count);

} // namespace Utils

// Relay-link transport by its exact lower-case name: "tcp" 0, "wss" 1, "quic" 2, else -1.
int transportKindFromName(const char* name);
