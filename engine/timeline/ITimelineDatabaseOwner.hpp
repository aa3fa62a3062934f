#pragma once

// What the timeline code needs of whoever owns the database connection it is handed: to compact
// the database later, once grooming, a purge or a rebuild has deleted rows. The engine implements
// it; timelines without an owner ask for nothing.

class ITimelineDatabaseOwner {
public:
    virtual ~ITimelineDatabaseOwner() = default;

    // Any thread; returns at once.
    virtual void markDatabaseForCleanup() = 0;
};
