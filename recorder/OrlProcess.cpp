/*
 * Gives every caller the same process-wide state.
 */
#include "recorder/OrlProcess.hpp"

OrlProcess& orlProcess()
{
    // Built once, on first call, even if threads race.
    static OrlProcess process;
    return process;
}
