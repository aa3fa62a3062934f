#include "engine/timeline/TimelineEventJson.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/text/TextUtils.hpp"

std::string TimelineEventJson::render(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TimelineEventJson TimelineEventJson::read(std::string text)
{
    TimelineEventJson read;
    read.text_ = std::move(text);
    if (read.text_.empty())
        return read;
    nlohmann::json parsed;
    if (ConfigurationObjects::parseJson(std::string_view(read.text_), parsed)) {
        // Written here, once, so that the event's end (on the group's queue) only copies it; the
        // value goes when this returns.
        read.rendered_ = render(parsed);
        return read;
    }
    read.problem_ = Problem::malformed;
    read.why_ = "not valid JSON";
    // Read again to learn why: only a text that failed comes here. The text is not quoted, it may
    // not even be text.
    try {
        (void)ConfigurationObjects::parseJsonText(read.text_);
    } catch (const ConfigurationObjects::JsonNestedTooDeeply& error) {
        read.problem_ = Problem::tooDeep;
        read.why_ = error.what();
    } catch (const nlohmann::json::parse_error& error) {
        const size_t valid = Utils::utf8ValidLength(read.text_);
        if (valid < read.text_.size()) {
            read.problem_ = Problem::notUtf8;
            read.why_ = "not UTF-8 at offset " + std::to_string(valid);
        } else {
            // The parser counts the bytes it read, the one it stopped at included.
            read.why_ = "not valid JSON at offset " + std::to_string(error.byte > 0 ? error.byte - 1 : 0);
        }
    } catch (const std::exception&) {
    }
    return read;
}
