#pragma once

// What the timeline code needs of whoever owns the database connection it is handed: to compact
// the database later, once grooming, a purge or a rebuild has deleted rows, and to know before rows
// are written that a crash from here on would be followed by a rebuild. The engine implements it;
// timelines without an owner ask for nothing.

class ITimelineDatabaseOwner {
public:
    virtual ~ITimelineDatabaseOwner() = default;

    // Any thread; returns at once.
    virtual void markDatabaseForCleanup() = 0;
    // Any thread; may write to the database (and wait for it). True once the database records
    // that this run is going on, so that a crash makes the next start rebuild the index.
    virtual bool recordRunningState() { return true; }
};
