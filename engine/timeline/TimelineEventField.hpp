// One named metadata value of a timeline event: its JSON key, the value and whether it was set.
// An unset field is left out of the event's JSON. Setting a field does not mark the event dirty;
// the event's setters do that.
#pragma once

#include <string>
#include <utility>

template <class T> class TimelineEventField {
public:
    TimelineEventField() = default;
    explicit TimelineEventField(std::string name) : name_(std::move(name)) {}

    void setName(std::string name) { name_ = std::move(name); }
    const std::string& name() const { return name_; }

    void set(T value)
    {
        value_ = std::move(value);
        set_ = true;
    }
    void reset()
    {
        value_ = T{};
        set_ = false;
    }
    bool isSet() const { return set_; }
    const T& value() const { return value_; }

private:
    std::string name_;
    T value_{};
    bool set_ = false;
};
