#pragma once

// Base of every JSON-backed configuration and descriptor object.
//
// Declaring a class: derive from ConfigurationObject<Self>, give the members their defaults with
// in-class initialisers and list the keys once in fields(), in reading order. The same list drives
// the reader (from_json), the writer (to_json), deserialize, serialize and, through clear(), the
// reset to the defaults:
//
//   class LaneSettings : public ConfigurationObject<LaneSettings> {
//   public:
//       int32_t intervalMs = 0;
//       uint32_t maxQueueDepth = 512;
//       int32_t mode = 0;                       // an enumeration held as a 32-bit integer
//
//       template <class V> void fields(V& v) {
//           v("intervalMs", intervalMs);        // missing/wrong type: keeps the value clear() set
//           v("maxQueueDepth", maxQueueDepth, 512u);   // missing/wrong type: the reader's default
//           v.enumeration("mode", mode);        // integers only, never booleans
//       }
//       bool operator==(const LaneSettings&) const = default;
//   };
//
// Further field forms (all of them usable with or without a trailing reader default):
//   v.required("id", id)                 the read fails (and throws out of from_json) when absent
//                                        or not convertible; v.requiredEnumeration for enumerations
//   v.readOnly("outputGain", outputGain) read but never written
//   v.writeIf(cond, "key", member)       always read, written only when cond is true
//   v.optionalRaw("_attached", attached) raw JSON: replaced only when present, written when not null
//   V::reading / V::writing, v.has("key"), v.json()   for the odd custom step inside fields()
// Nested configuration objects, std::vector of anything convertible and nlohmann::json members
// need no special form. A C++ enum member is read by the enumeration rules automatically.
// A class whose clear() differs from its constructor defines its own clear(); the reader calls it.
// Result descriptors handed to a host define `static constexpr const char* namedKey = "groupStats";`
// to get serializeNamed(). Equality compares the class's own members, not `attached`.

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ConfigurationObjects {

class ConfigurationObjectBase {
public:
    ConfigurationObjectBase() = default;
    ConfigurationObjectBase(const ConfigurationObjectBase& other) = default;
    // A move leaves the source's base members in place: they travel with the object, and a moved-from
    // group must still carry its attachment.
    ConfigurationObjectBase(ConfigurationObjectBase&& other)
        : attached(other.attached), exampleFilled(other.exampleFilled)
    {
    }
    ConfigurationObjectBase& operator=(const ConfigurationObjectBase& other) = default;
    ConfigurationObjectBase& operator=(ConfigurationObjectBase&& other)
    {
        if (this != &other) {
            attached = other.attached;
            exampleFilled = other.exampleFilled;
        }
        return *this;
    }

    virtual ~ConfigurationObjectBase();
    virtual void fillWithExampleValues();
    virtual std::string describe() const;
    virtual bool isExampleFilled() const;

    nlohmann::json attached;
    bool exampleFilled = false;
};

// Thrown by a required key that is absent or cannot be converted; caught by the enclosing
// optional read or by deserialize.
class RequiredKeyError : public std::runtime_error {
public:
    explicit RequiredKeyError(const char* key);
};

namespace Detail {

template <class T> inline constexpr bool isConfigurationObject = std::is_base_of_v<ConfigurationObjectBase, T>;

template <class T> struct IsVector : std::false_type {
};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {
};

// Float to integer: truncation toward zero into the intermediate type; out of range saturates
// (the exact value there is ours to choose), NaN fails.
template <class I> bool truncateDouble(double d, I& out)
{
    if (std::isnan(d)) {
        return false;
    }
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (d <= lo) {
        out = std::numeric_limits<I>::min();
    } else if (d >= hi) {
        out = std::numeric_limits<I>::max();
    } else {
        out = static_cast<I>(d);
    }
    return true;
}

template <class T> bool convertInteger(const nlohmann::json& v, T& out, bool acceptBool)
{
    switch (v.type()) {
    case nlohmann::json::value_t::boolean:
        if (!acceptBool) {
            return false;
        }
        out = v.get<bool>() ? 1 : 0;
        return true;
    case nlohmann::json::value_t::number_integer:
        out = static_cast<T>(static_cast<std::uint64_t>(v.get<std::int64_t>()));
        return true;
    case nlohmann::json::value_t::number_unsigned:
        out = static_cast<T>(v.get<std::uint64_t>());
        return true;
    case nlohmann::json::value_t::number_float: {
        // Signed members up to 32 bits truncate through int32; unsigned and 64-bit members
        // through int64, so -1.5 into a uint32 gives 4294967295.
        if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
            std::int32_t i = 0;
            if (!truncateDouble(v.get<double>(), i)) {
                return false;
            }
            out = static_cast<T>(i);
        } else {
            std::int64_t i = 0;
            if (!truncateDouble(v.get<double>(), i)) {
                return false;
            }
            out = static_cast<T>(static_cast<std::uint64_t>(i));
        }
        return true;
    }
    default:
        return false;
    }
}

inline bool convertEnumeration(const nlohmann::json& v, std::int32_t& out)
{
    return convertInteger(v, out, false);
}

template <class T> void readInto(const nlohmann::json& v, T& member, bool& ok);

// Converts one JSON value into a member by the configuration rules. Returns false on a wrong type;
// a nested object's required key throws.
template <class T> bool convert(const nlohmann::json& v, T& out)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) {
            return false;
        }
        out = v.get<bool>();
        return true;
    } else if constexpr (std::is_enum_v<T>) {
        std::int32_t i = 0;
        if (!convertEnumeration(v, i)) {
            return false;
        }
        out = static_cast<T>(i);
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return convertInteger(v, out, true);
    } else if constexpr (std::is_same_v<T, float>) {
        if (v.is_boolean()) {
            out = v.get<bool>() ? 1.0f : 0.0f;
            return true;
        }
        if (!v.is_number()) {
            return false;
        }
        out = static_cast<float>(v.get<double>());
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        if (!v.is_number()) {
            return false;
        }
        out = v.get<double>();
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) {
            return false;
        }
        out = v.get_ref<const std::string&>();
        return true;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = v;
        return true;
    } else if constexpr (isConfigurationObject<T>) {
        // Any value type: something that is not an object reads as the defaults.
        from_json(v, out);
        return true;
    } else if constexpr (IsVector<T>::value) {
        // All or nothing: the member is replaced only when every element converted.
        if (!v.is_array()) {
            return false;
        }
        T fresh;
        fresh.reserve(v.size());
        for (const auto& element : v) {
            typename T::value_type item{};
            if (!convert(element, item)) {
                return false;
            }
            fresh.push_back(std::move(item));
        }
        out = std::move(fresh);
        return true;
    } else {
        static_assert(sizeof(T) == 0, "unsupported configuration member type");
        return false;
    }
}

template <class T> nlohmann::json toJsonValue(const T& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return nlohmann::json(value);
    } else if constexpr (std::is_enum_v<T>) {
        return nlohmann::json(static_cast<std::int32_t>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return nlohmann::json(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return nlohmann::json(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return nlohmann::json(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, nlohmann::json>) {
        return nlohmann::json(value);
    } else if constexpr (isConfigurationObject<T>) {
        nlohmann::json j;
        to_json(j, value);
        return j;
    } else if constexpr (IsVector<T>::value) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& element : value) {
            array.push_back(toJsonValue(element));
        }
        return array;
    } else {
        static_assert(sizeof(T) == 0, "unsupported configuration member type");
        return {};
    }
}

inline const nlohmann::json* findKey(const char* key, const nlohmann::json& j)
{
    if (!j.is_object()) {
        return nullptr;
    }
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Every error of an optional read is dropped except running out of memory.
template <class F> void swallowErrors(F&& f)
{
    try {
        f();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
    }
}

} // namespace Detail

// Optional key, form without a default: a missing or unconvertible value leaves the member as it is.
template <class T> void getOptional(const char* key, T& member, const nlohmann::json& j)
{
    Detail::swallowErrors([&] {
        if (const nlohmann::json* v = Detail::findKey(key, j)) {
            Detail::convert(*v, member);
        }
    });
}

// Optional key, form with a default: a missing or unconvertible value stores the default.
template <class T> void getOptional(const char* key, T& member, const nlohmann::json& j, T defaultValue)
{
    bool converted = false;
    Detail::swallowErrors([&] {
        if (const nlohmann::json* v = Detail::findKey(key, j)) {
            converted = Detail::convert(*v, member);
        }
    });
    if (!converted) {
        member = std::move(defaultValue);
    }
}

// Enumerations held as 32-bit integers: numbers only, booleans refused.
inline void getOptionalEnumeration(const char* key, std::int32_t& member, const nlohmann::json& j)
{
    Detail::swallowErrors([&] {
        if (const nlohmann::json* v = Detail::findKey(key, j)) {
            Detail::convertEnumeration(*v, member);
        }
    });
}

inline void getOptionalEnumeration(const char* key, std::int32_t& member, const nlohmann::json& j,
                                   std::int32_t defaultValue)
{
    bool converted = false;
    Detail::swallowErrors([&] {
        if (const nlohmann::json* v = Detail::findKey(key, j)) {
            converted = Detail::convertEnumeration(*v, member);
        }
    });
    if (!converted) {
        member = defaultValue;
    }
}

// Required key: absent or unconvertible throws RequiredKeyError. A nested object only has to be present.
template <class T> void getRequired(const char* key, T& member, const nlohmann::json& j)
{
    const nlohmann::json* v = Detail::findKey(key, j);
    if (v == nullptr || !Detail::convert(*v, member)) {
        throw RequiredKeyError(key);
    }
}

inline void getRequiredEnumeration(const char* key, std::int32_t& member, const nlohmann::json& j)
{
    const nlohmann::json* v = Detail::findKey(key, j);
    if (v == nullptr || !Detail::convertEnumeration(*v, member)) {
        throw RequiredKeyError(key);
    }
}

// Dumps j as dumpJson does, wrapped as {"<key>":<dump>} without white space of its own.
std::string dumpNamed(const char* key, const nlohmann::json& j, int indent);

// Dumps as the configuration texts require: indent < 0 compact, UTF-8 unescaped. A text that is not
// valid UTF-8 (a file name, a certificate's subject, a peer's alias) has its bad bytes written as
// U+FFFD rather than costing the reader every other key; any other failure gives "{}".
std::string dumpJson(const nlohmann::json& j, int indent);

// Copying, comparing and writing a JSON value recurse once per level of nesting, so a text nested
// deeper than this (a few kilobytes of "[[[[...") would overflow the stack of whichever thread then
// copies a raw member or writes the object. Real configuration texts are a few levels deep. Every
// JSON text from the host, a peer, a device or a file is parsed through the functions below.
inline constexpr int kMaxJsonDepth = 512;

// What parseJsonText throws for a text nested too deeply. A nlohmann::json::exception, so that code
// catching the parser's errors refuses it like any malformed text.
class JsonNestedTooDeeply : public nlohmann::json::exception {
public:
    explicit JsonNestedTooDeeply(int maxDepth);
};

// Parses one whole JSON text as nlohmann::json::parse does (no comments, nothing after the value,
// its parse_error for a malformed text) and throws JsonNestedTooDeeply for a text nested more than
// maxDepth levels deep, before the parser has built anything below that depth. Time and memory grow
// in proportion to the text's length, whatever its shape: a sender's text holds the thread that
// reads it no longer than its bytes take to read.
nlohmann::json parseJsonText(std::string_view text, int maxDepth = kMaxJsonDepth);

// The same without exceptions: false on null, empty or bad text and on a text nested more than
// kMaxJsonDepth levels deep (out is then unchanged).
bool parseJson(const char* text, nlohmann::json& out);
bool parseJson(std::string_view text, nlohmann::json& out);

// The field visitor that reads: fields(v) turns into getOptional/getRequired calls on one JSON value.
class FieldReader {
public:
    static constexpr bool reading = true;
    static constexpr bool writing = false;

    explicit FieldReader(const nlohmann::json& j) : j_(j) {}

    template <class T> void operator()(const char* key, T& member) { getOptional(key, member, j_); }
    template <class T, class D> void operator()(const char* key, T& member, D&& defaultValue)
    {
        getOptional(key, member, j_, T(std::forward<D>(defaultValue)));
    }

    void enumeration(const char* key, std::int32_t& member) { getOptionalEnumeration(key, member, j_); }
    void enumeration(const char* key, std::int32_t& member, std::int32_t defaultValue)
    {
        getOptionalEnumeration(key, member, j_, defaultValue);
    }

    template <class T> void required(const char* key, T& member) { getRequired(key, member, j_); }
    void requiredEnumeration(const char* key, std::int32_t& member) { getRequiredEnumeration(key, member, j_); }

    template <class T, class... D> void readOnly(const char* key, T& member, D&&... defaultValue)
    {
        (*this)(key, member, std::forward<D>(defaultValue)...);
    }
    template <class T, class... D> void writeIf(bool, const char* key, T& member, D&&... defaultValue)
    {
        (*this)(key, member, std::forward<D>(defaultValue)...);
    }
    template <class... D> void enumerationIf(bool, const char* key, std::int32_t& member, D... defaultValue)
    {
        enumeration(key, member, defaultValue...);
    }

    void optionalRaw(const char* key, nlohmann::json& member)
    {
        if (const nlohmann::json* v = Detail::findKey(key, j_)) {
            member = *v;
        }
    }

    bool has(const char* key) const { return Detail::findKey(key, j_) != nullptr; }
    const nlohmann::json& json() const { return j_; }

private:
    const nlohmann::json& j_;
};

// The field visitor that writes: every field becomes one key of a JSON object.
class FieldWriter {
public:
    static constexpr bool reading = false;
    static constexpr bool writing = true;

    explicit FieldWriter(nlohmann::json& j) : j_(j) {}

    template <class T, class... D> void operator()(const char* key, const T& member, D&&...)
    {
        j_[key] = Detail::toJsonValue(member);
    }
    template <class... D> void enumeration(const char* key, std::int32_t member, D...) { j_[key] = member; }
    template <class T> void required(const char* key, const T& member) { (*this)(key, member); }
    void requiredEnumeration(const char* key, std::int32_t member) { enumeration(key, member); }
    template <class T, class... D> void readOnly(const char*, const T&, D&&...) {}
    template <class T, class... D> void writeIf(bool condition, const char* key, const T& member, D&&...)
    {
        if (condition) {
            (*this)(key, member);
        }
    }
    template <class... D> void enumerationIf(bool condition, const char* key, std::int32_t member, D...)
    {
        if (condition) {
            enumeration(key, member);
        }
    }
    void optionalRaw(const char* key, const nlohmann::json& member)
    {
        if (!member.is_null()) {
            j_[key] = member;
        }
    }

    bool has(const char* key) const { return Detail::findKey(key, j_) != nullptr; }
    nlohmann::json& json() { return j_; }

private:
    nlohmann::json& j_;
};

// CRTP helper that gives a class its reader, writer, clear and text entry points from its fields().
template <class Derived> class ConfigurationObject : public ConfigurationObjectBase {
public:
    // Resets every member to its constructor default; `attached` and `exampleFilled` stay.
    void clear()
    {
        nlohmann::json keepAttached = std::move(attached);
        const bool keepExample = exampleFilled;
        self() = Derived();
        attached = std::move(keepAttached);
        exampleFilled = keepExample;
    }

    // clear, then every key in fields() order. Lets out only a required key's error (and bad_alloc).
    void readFromJson(const nlohmann::json& j)
    {
        self().clear();
        FieldReader reader(j);
        self().fields(reader);
    }

    void writeToJson(nlohmann::json& j) const
    {
        j = nlohmann::json::object();
        FieldWriter writer(j);
        const_cast<Derived&>(self()).fields(writer);
    }

    // false on a null or empty text, a text that is not exactly one JSON value (object untouched),
    // or a failed read (object may be partly read).
    bool deserialize(const char* text)
    {
        nlohmann::json j;
        if (!parseJson(text, j)) {
            return false;
        }
        try {
            from_json(j, self());
            return true;
        } catch (...) {
            return false;
        }
    }
    bool deserialize(const std::string& text) { return deserialize(text.c_str()); }

    std::string serialize(int indent = -1) const
    {
        try {
            nlohmann::json j;
            to_json(j, self());
            return dumpJson(j, indent);
        } catch (...) {
            return "{}";
        }
    }

    std::string serializeNamed(int indent = -1) const
    {
        try {
            nlohmann::json j;
            to_json(j, self());
            return dumpNamed(Derived::namedKey, j, indent);
        } catch (...) {
            return "{}";
        }
    }

    friend void from_json(const nlohmann::json& j, Derived& object) { object.readFromJson(j); }
    friend void to_json(nlohmann::json& j, const Derived& object) { object.writeToJson(j); }

protected:
    ConfigurationObject() = default;

private:
    // Only the class itself may compare its base part (its defaulted operator== does), so a class
    // that forgot to declare operator== fails to compile instead of comparing equal.
    friend Derived;
    bool operator==(const ConfigurationObject&) const { return true; }

    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// Base of the objects that are read and never written back: the node and the recorder's service
// configuration hold a crypto password, an upload API key, the certificate store password and
// private keys, and an object without a writer cannot end up dumped into a log or a report.
template <class Derived> class ReadOnlyConfigurationObject : public ConfigurationObject<Derived> {
public:
    void writeToJson(nlohmann::json&) const = delete;

protected:
    ReadOnlyConfigurationObject() = default;

    // Resets every member to its default, except that `member` is reset by its own clear(), which
    // keeps what a fresh object would not have (the kinds of TLS restriction lists).
    template <class Member> void clearWithOwnClearOf(Member& member)
    {
        Member kept = std::move(member);
        kept.clear();
        ConfigurationObject<Derived>::clear();
        member = std::move(kept);
    }
};

} // namespace ConfigurationObjects
