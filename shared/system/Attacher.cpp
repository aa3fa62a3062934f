/*
 * Keeps a list of objects it owns: attach takes an object over, and detach, detachAll or the
 * destructor deletes it.
 */
#include "shared/system/Attacher.hpp"

#include <algorithm>

Attacher::~Attacher()
{
    Attacher::detachAll();
}

void Attacher::attach(IAttachable* object)
{
    if (object == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Each pointer is held once, since a duplicate entry would be deleted twice by detachAll.
    if (std::find(attached.begin(), attached.end(), object) == attached.end()) {
        attached.push_back(object);
    }
}

void Attacher::detach(IAttachable* object)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = std::find(attached.begin(), attached.end(), object);
    // A pointer that is not in the list is left alone, not deleted.
    if (found != attached.end()) {
        attached.erase(found);
        delete object;
    }
}

void Attacher::detachAll()
{
    // The lock is held while objects are deleted, so their destructors must not call attach or
    // detach on this Attacher.
    std::lock_guard<std::mutex> lock(mutex);
    for (IAttachable* object : attached) {
        delete object;
    }
    attached.clear();
}

std::vector<IAttachable*>& Attacher::list()
{
    return attached;
}
