/*
 * Fills the engine table before orlMain runs, then returns its result.
 */
#include "recorder/OrlMain.hpp"
#include "recorder/OstrelApiLibrary.hpp"

int main(int argc, char** argv)
{
    bindOstrelApiToLibrary();
    return orlMain(argc, argv);
}
