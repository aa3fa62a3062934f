// A mutex-guarded list that owns the objects attached to it: they are deleted when detached or
// when the attacher goes away. The inbound RTP processor derives from it.
#pragma once

#include <mutex>
#include <vector>

// Anything an Attacher can own; deleted through this base.
class IAttachable {
public:
    virtual ~IAttachable() = default;
};

class Attacher {
public:
    Attacher() = default;
    // Deletes every attached object under the mutex.
    virtual ~Attacher();

    Attacher(const Attacher&) = delete;
    Attacher& operator=(const Attacher&) = delete;

    // Appends the object unless it is already attached; the attacher owns it from now on.
    virtual void attach(IAttachable* object);
    // Deletes the object and removes it, keeping the order of the others; unknown objects are ignored.
    virtual void detach(IAttachable* object);
    virtual void detachAll();
    // The list itself, without the mutex: read it only where no attach or detach can run.
    virtual std::vector<IAttachable*>& list();

private:
    std::mutex mutex;
    std::vector<IAttachable*> attached; // guarded by mutex; in attach order, each at most once
};
