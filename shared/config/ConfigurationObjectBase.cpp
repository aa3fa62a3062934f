#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ConfigurationObjects {

ConfigurationObjectBase::~ConfigurationObjectBase() = default;

void ConfigurationObjectBase::fillWithExampleValues()
{
    exampleFilled = true;
}

std::string ConfigurationObjectBase::describe() const
{
    return std::string();
}

bool ConfigurationObjectBase::isExampleFilled() const
{
    return exampleFilled;
}

RequiredKeyError::RequiredKeyError(const char* key)
    : std::runtime_error(std::string("required key missing or invalid: ") + (key ? key : ""))
{
}

std::string dumpNamed(const char* key, const nlohmann::json& j, int indent)
{
    try {
        std::string dumped = j.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string out;
        out.reserve(dumped.size() + 6 + std::char_traits<char>::length(key));
        out += "{\"";
        out += key;
        out += "\":";
        out += dumped;
        out += '}';
        return out;
    } catch (...) {
        return "{}";
    }
}

std::string dumpJson(const nlohmann::json& j, int indent)
{
    try {
        return j.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

JsonNestedTooDeeply::JsonNestedTooDeeply(int maxDepth)
    : nlohmann::json::exception(0, ("JSON nested more than " + std::to_string(maxDepth) + " levels deep").c_str())
{
}

namespace {

// Builds the value from the parser's events as nlohmann::json::parse does, and refuses a container
// opened deeper than maxDepth levels before anything is built inside it. The library's own depth
// hook (the callback parser) looks, at the end of every object, through the whole enclosing array
// or object for a discarded element, so an array of n objects cost n * n; here each event costs the
// same whatever came before it, and a text costs time and memory in proportion to its bytes.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(nlohmann::json& root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(nlohmann::json::number_integer_t value) { return place(value); }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) { return place(value); }
    bool number_float(nlohmann::json::number_float_t value, const nlohmann::json::string_t&) { return place(value); }
    bool string(nlohmann::json::string_t& value) { return place(value); }
    bool binary(nlohmann::json::binary_t& value) { return place(std::move(value)); }

    bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
    bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
    bool key(nlohmann::json::string_t& name)
    {
        // A repeated key lands on the same member: the last occurrence counts.
        member_ = &open_.back()->get_ref<nlohmann::json::object_t&>()[name];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        throw error;
    }

private:
    // The depth counts the containers that enclose the one being opened.
    bool open(nlohmann::json::value_t type)
    {
        if (static_cast<long long>(open_.size()) >= maxDepth_)
            throw JsonNestedTooDeeply(maxDepth_);
        open_.push_back(slotFor(type));
        return true;
    }
    bool close()
    {
        open_.pop_back();
        return true;
    }
    template <class Value> bool place(Value&& value)
    {
        slotFor(std::forward<Value>(value));
        return true;
    }
    // Where the next value goes: the root, the end of the innermost array, or the member the last
    // key named.
    template <class Value> nlohmann::json* slotFor(Value&& value)
    {
        if (open_.empty()) {
            root_ = nlohmann::json(std::forward<Value>(value));
            return &root_;
        }
        nlohmann::json& inner = *open_.back();
        if (inner.is_array()) {
            auto& elements = inner.get_ref<nlohmann::json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = nlohmann::json(std::forward<Value>(value));
        return member_;
    }

    nlohmann::json& root_;
    const int maxDepth_;
    // The containers still open, outermost first. A pointer into an array stays good while it is
    // open: only the innermost container grows.
    std::vector<nlohmann::json*> open_;
    nlohmann::json* member_ = nullptr;
};

} // namespace

nlohmann::json parseJsonText(std::string_view text, int maxDepth)
{
    nlohmann::json value;
    DepthLimitedBuilder builder(value, maxDepth);
    // Strict (nothing may follow the value), no comments; a malformed text throws the parser's
    // parse_error (out_of_range for a number past a double) from the builder, as
    // nlohmann::json::parse would.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
    return value;
}

bool parseJson(std::string_view text, nlohmann::json& out)
{
    if (text.empty()) {
        return false;
    }
    try {
        out = parseJsonText(text);
        return true;
    } catch (...) {
        return false;
    }
}

bool parseJson(const char* text, nlohmann::json& out)
{
    return text != nullptr && parseJson(std::string_view(text), out);
}

} // namespace ConfigurationObjects
