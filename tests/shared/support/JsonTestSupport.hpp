// Small helpers for configuration-object tests: read a text with a class's reader and look at what
// its writer makes of the result, so a test compares JSON values instead of member by member.
#pragma once

#include <nlohmann/json.hpp>

namespace JsonTestSupport {

// What the class's writer produces for the object.
template <typename T> nlohmann::json writtenOf(const T& object)
{
    nlohmann::json j;
    to_json(j, object);
    return j;
}

// A new object read with the class's reader from a JSON value or text (the text must be valid JSON;
// a required key that is missing lets the reader's error out to the test).
template <typename T> T readFrom(const nlohmann::json& j)
{
    T object;
    from_json(j, object);
    return object;
}

template <typename T> T readFrom(const char* text)
{
    return readFrom<T>(nlohmann::json::parse(text));
}

// Read, then written again: what a key table promises for one input. Applied to what a writer made,
// a stable round trip gives the same value back.
template <typename T> nlohmann::json readAndWrite(const nlohmann::json& j)
{
    return writtenOf(readFrom<T>(j));
}

template <typename T> nlohmann::json readAndWrite(const char* text)
{
    return writtenOf(readFrom<T>(text));
}

} // namespace JsonTestSupport
