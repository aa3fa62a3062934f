// orld_many_talker: one G.711 talker per group on many groups at once, as the recorder's runs under
// load need them.
//   orld_many_talker <groups> <seconds>
// Group i talks on 239.20.<i / 250>.<i % 250 + 1>, port 30000 + i, as in the many-groups
// benchmark: transmissions of 2 s with trailers and a pause of 1 s, the groups
// staggered over the first second (tools/talker/ManyGroupsTalker.hpp). No transmission begins after
// <seconds>; the ones under way are finished. Prints one line of figures: transmissions finished,
// samples in them, datagrams scheduled and sent, and the time it took against the nominal time.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tools/talker/ManyGroupsTalker.hpp"

int main(int argc, char** argv)
{
    const long groups = argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
    const double seconds = argc == 3 ? std::strtod(argv[2], nullptr) : 0;
    if (groups < 1 || groups > 30000 || !(seconds > 0 && seconds < 86400)) {
        std::fprintf(stderr, "usage: %s <groups (1..30000)> <seconds>\n", argv[0]);
        return 2;
    }
    Talker::ManyGroupsTalker::Options options;
    options.ticks = static_cast<long>(seconds * 1000) / 20 + 1;
    options.finishUnderway = true;
    options.seed = std::random_device{}();
    Talker::ManyGroupsTalker talker(Talker::ManyGroupsTalker::groupDestinations(static_cast<size_t>(groups)), options);
    if (!talker.ok()) {
        std::perror("socket");
        return 1;
    }
    talker.start();
    const Talker::ManyGroupsTalker::Figures figures = talker.wait();
    unsigned long long samples = 0;
    for (const Talker::ManyGroupsTalker::Finished& f : figures.finished)
        samples += f.samples;
    std::printf("transmissions=%llu samples=%llu scheduled=%llu sent=%llu secs=%.1f nominal_secs=%.1f\n",
                static_cast<unsigned long long>(figures.transmissions), samples,
                static_cast<unsigned long long>(figures.scheduled), static_cast<unsigned long long>(figures.sent),
                figures.elapsedSecs, figures.nominalSecs);
    return 0;
}
