#pragma once

// The native state a codec library keeps per channel, as a wrapper holds it: created at start (a
// second start keeps the one it has), destroyed at stop, and at the latest with the wrapper. The
// debug lines name the wrapper's side ("encoder" or "decoder") and the wrapper itself, so a log
// pairs every created state with its destruction.

#include "shared/logging/Logger.hpp"

template <class State> class CodecLibraryState {
public:
    using Destroy = void (*)(State*);

    CodecLibraryState(Destroy destroy, const char* side) : destroy_(destroy), side_(side) {}
    ~CodecLibraryState()
    {
        if (state_ != nullptr) {
            destroy_(state_);
        }
    }
    CodecLibraryState(const CodecLibraryState&) = delete;
    CodecLibraryState& operator=(const CodecLibraryState&) = delete;

    // Creates the state with create() unless there is one. False, with an error line, when the
    // library gives none.
    template <class Create> bool open(Create create, const char* tag, const void* owner)
    {
        if (state_ == nullptr) {
            state_ = create();
            if (state_ == nullptr) {
                getLogger()->e(tag, "failed to create %s", side_);
                return false;
            }
        }
        getLogger()->d(tag, "{%p} created %s", owner, side_);
        return true;
    }

    void close(const char* tag, const void* owner)
    {
        if (state_ != nullptr) {
            destroy_(state_);
            state_ = nullptr;
            getLogger()->d(tag, "{%p} destroyed %s", owner, side_);
        }
    }

    // Null while the wrapper is not started.
    State* get() const { return state_; }

private:
    Destroy destroy_;
    const char* side_;
    State* state_ = nullptr;
};
