// Requests of features that are not built yet: bridges.
// Each is posted like every other request, so the path from the export to "engineMainQ" is whole,
// and its task says plainly that nothing was done.
#include "engine/core/Engine.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* logTag = "Engine";

} // namespace

#define OSTREL_LATER_REQUEST(operation)                                                                            \
    bool Engine::operation(const char* text)                                                                       \
    {                                                                                                              \
        (void)text; /* a configuration text may hold secrets: it is not logged */                                \
        TaskExecutor* queue = mainQueue.get();                                                                     \
        return queue != nullptr                                                                                    \
               && queue->submit(#operation, [] {                                                                   \
                      getLogger()->w(logTag, "%s/not built yet - request ignored", #operation);                    \
                  });                                                                                              \
    }

OSTREL_LATER_REQUEST(createBridge)
OSTREL_LATER_REQUEST(deleteBridge)

#undef OSTREL_LATER_REQUEST
