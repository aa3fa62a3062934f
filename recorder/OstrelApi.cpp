/*
 * Keeps the process's single engine table, created with null pointers on first use.
 */
#include "recorder/OstrelApi.hpp"

OstrelApi& ostrelApi()
{
    static OstrelApi table;
    return table;
}
