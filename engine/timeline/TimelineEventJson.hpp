// The JSON text a host adds to a timeline event, read where it arrives ("apiCallQ"): parsed,
// written out compact and the parsed value freed there, so that the group's queue only moves a
// text into the event (freeing a tree of half a million values takes as long as building it). A text that does not read
// carries why, for the group's line; a text over the limit is refused before it gets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class TimelineEventJson {
public:
    // The longest event JSON a host may add: it is saved, indexed and reported whole, and read on
    // the library's threads, whose watchdog allows no long task.
    static constexpr size_t maxBytes = 1024u * 1024u;

    enum class Problem : uint8_t { notUtf8, malformed, tooDeep, count, none = count };

    TimelineEventJson() = default;
    // Parses the text; when it does not read, finds out why (a second, diagnosing read).
    static TimelineEventJson read(std::string text);
    // A value's compact text, as a timeline event writes the JSON it holds.
    static std::string render(const nlohmann::json& value);

    // The text as the host gave it.
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    Problem problem() const { return problem_; }
    // Why the text did not read ("not valid JSON at offset 1"); empty when it did.
    const std::string& why() const { return why_; }
    // The parsed value's compact text, as an event writes its attachment, moved out; empty when
    // the text was empty or did not read.
    std::string takeRendered() { return std::move(rendered_); }

private:
    std::string text_;
    std::string rendered_;
    Problem problem_ = Problem::none;
    std::string why_;
};
