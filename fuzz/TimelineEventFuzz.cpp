// Feeds arbitrary text to the stored-event reader, as the rebuild and the queries read metadata
// from files and rows, then writes the event back out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/timeline/TimelineEvent.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullLogger logger;
    static bool installed = (setLogger(&logger), true);
    (void)installed;
    RefPtr<TimelineEvent> event(new TimelineEvent());
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (event->deserialize(text)) {
        const std::string out = event->serialize(true);
        // Whatever was read must come back out as text that reads again.
        RefPtr<TimelineEvent> again(new TimelineEvent());
        if (out.empty() || !again->deserialize(out))
            __builtin_trap();
    }
    return 0;
}
