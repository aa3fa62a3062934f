/*
 * Replaces implausible pitch values of a superframe with candidates from a half-frame history, and
 * at 1200 bit/s also evens out the band voicing. Frame k sits at history slot 2k + 2, with two
 * slots of past and at least two of look-ahead around it. smoothSuper walks the frames in order,
 * so a corrected pitch becomes the reference for the next frame. Energy tests decide whether that
 * past is used or a backward cost pass over the candidate lists takes over. Energy peak, energy
 * floor and the voiced run live on in the encoder state between calls.
 */
#include "melpe/MelpeSmoothing.hpp"

#include "melpe/MelpeQuant2400.hpp"
#include "melpe/MelpeStages.hpp"

namespace {

// Wraps without saturating; a pitch in Q7 fits up to 255 samples (255 * 128 = 32640).
inline std::int16_t w16(std::int64_t v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

// The history of one rate: its records, candidate lists and list length.
struct History {
    // Points into the encoder state, one record per half frame: slots 0 to 8 are used for three
    // frames, 0 to 10 for four.
    MelpeClassRecord* records;
    MelpePitchCandidates* candidates;
    int count;
    int rate; // index of the per-rate words: 0 for 1200 bit/s, 1 for 600
};

History historyOf(MelpeEncoderState* enc, bool is1200)
{
    return is1200 ? History{enc->classes1200, enc->candidates1200, 8, 0}
                  : History{enc->classes600, enc->candidates600, 10, 1};
}

// Despite the name, the best correlated candidate within the relative limit wins, not the closest.
// Only when none lies within it does plain distance decide. Candidates are whole samples, x is Q7,
// hence the factor 128.
int nearest(const MelpePitchCandidates& list, int count, std::int16_t x)
{
    int best = -1;
    for (int i = 0; i < count; ++i) {
        if (melpeRelDiff(w16(128 * list.candPitch[i]), x) >= 6554)
            continue;
        if (best < 0 || list.candCorr[i] > list.candCorr[best])
            best = i;
    }
    if (best >= 0)
        return best;
    best = 0;
    std::int32_t bestDistance = 0;
    for (int i = 0; i < count; ++i) {
        const std::int16_t d = w16(128 * list.candPitch[i] - x);
        // Widened before negating, because -(-32768) doesn't fit in 16 bits.
        const std::int32_t a = d < 0 ? -static_cast<std::int32_t>(d) : d;
        if (i == 0 || a < bestDistance) {
            best = i;
            bestDistance = a;
        }
    }
    return best;
}

// Works backwards from slot h + n to h and returns the Q7 pitch of the cheapest candidate at h.
// The costs are scratch values inside the shared lists, overwritten by the next call, and slots up
// to h + n must be filled.
std::int16_t trellis(MelpePitchCandidates* lists, int count, int h, int n)
{
    MelpePitchCandidates& last = lists[h + n];
    for (int j = 0; j < count; ++j)
        last.candCost[j] = w16(((32767 - last.candCorr[j]) * 3200) >> 15);
    for (int r = h + n - 1; r >= h; --r) {
        MelpePitchCandidates& row = lists[r];
        const MelpePitchCandidates& next = lists[r + 1];
        for (int j = 0; j < count; ++j) {
            // The successor is picked by nearest, not by lowest cost, so a candidate has one path
            // onward rather than a choice of all.
            const int s = nearest(next, count, w16(128 * row.candPitch[j]));
            const std::int32_t jump = row.candPitch[j] - next.candPitch[s];
            // A jump of 100 samples costs 3200, about as much as a correlation of 0 instead of
            // 32767. The path is scaled up below so that both parts are rounded in a single shift.
            const std::int32_t path = 32 * (jump < 0 ? -jump : jump) + next.candCost[s];
            row.candCost[j] = w16((static_cast<std::int64_t>(path) * 32768 + (32767 - row.candCorr[j]) * 3200) >> 15);
        }
    }
    int best = 0;
    for (int j = 1; j < count; ++j)
        if (lists[h].candCost[j] < lists[h].candCost[best])
            best = j;
    return w16(128 * lists[h].candPitch[best]);
}

// Only ever moves c upwards; a class already at v or above stays.
bool raised(std::int16_t& c, std::int16_t v)
{
    if (c >= v)
        return false;
    c = v;
    return true;
}

// The pitch rules of one frame. Roles: 0 lead, 1 middle, 2 last.
struct FrameRules {
    MelpeEncoderState* enc;
    History hist;
    // History slot of the frame under test. The rules look ahead from here, so the frame's
    // position limits how far they may track.
    int h;

    std::int16_t track(int slot, int rows) const { return trellis(hist.candidates, hist.count, slot, rows); }
    int cand(std::int16_t x) const { return nearest(hist.candidates[h], hist.count, x); }
    std::int16_t pitchOf(int i) const { return w16(128 * hist.candidates[h].candPitch[i]); }
    std::int16_t corrOf(int i) const { return hist.candidates[h].candCorr[i]; }

    // Takes x when it is a multiple-related or better-correlated candidate of the frame.
    void candidateRule(std::int16_t& p, std::int16_t prev) const
    {
        // Compares the candidate near the previous pitch with the one near p; dc is the
        // correlation gained by switching.
        const int i1 = cand(prev);
        const std::int16_t tc = pitchOf(i1);
        const int i2 = cand(p);
        const std::int16_t dc = w16(corrOf(i1) - corrOf(i2));
        // Between multiples the shorter pitch is preferred: with p at 80 samples and tc at 40, tc
        // wins even if its correlation is 3000 lower. A longer one must be better by more than
        // 6554.
        if (melpeMultipleDistance(p, tc) < 2621) {
            if ((tc < p && dc > -6554) || dc > 6554)
                p = tc;
        } else if (dc > -3277) {
            p = tc;
        }
    }

    // Catches a pitch of double or triple the previous one, such as 81 samples after 40. It is
    // replaced only if a track over four more half frames also lands near prev. That reach would
    // pass the end of the history for the last frame, whose rule doesn't call this.
    void multipleRule(std::int16_t& p, std::int16_t prev) const
    {
        if (melpeRelDiff32(p, 2 * static_cast<std::int32_t>(prev)) < 2621
            || melpeRelDiff32(p, 3 * static_cast<std::int32_t>(prev)) < 2621) {
            const std::int16_t t = track(h, 4);
            if (melpeRelDiff(t, prev) < 3277)
                p = t;
        }
    }

    // True when the pitch jumps away and back by more than 5 samples: 50, 60, 50 gives 10 and -10.
    static bool spike(std::int16_t d1, std::int16_t d2)
    {
        return (d1 > 5 || d1 < -5) && (d2 > 5 || d2 < -5) && static_cast<std::int32_t>(d1) * d2 < 0;
    }

    // Rule for a frame with two voiced frames after it; n1 and n2 are their pitches, not yet
    // smoothed.
    void lead(std::int16_t& p, std::int16_t prev, bool prevVoiced, std::int16_t n1, std::int16_t n2) const
    {
        // At the start of a voiced run, or while energy climbs, the previous pitch is no guide, so
        // only the forward track and the following frames are consulted.
        if (enc->voicedRun < 2 || melpeContourFallTest(hist.records, h) == 1) {
            const std::int16_t t = track(h, 3);
            if (melpeRelDiff(p, t) <= 4915)
                return;
            if (melpeRelDiff(t, n1) < 4915)
                p = t;
            else if (melpeRelDiff(n1, n2) < 4915 && melpeRelDiff(p, n1) > 4915)
                p = n1;
            else if (melpeRelDiff(p, n1) > 4915)
                p = t;
            return;
        }
        if (!prevVoiced)
            return;
        const std::int16_t d1 = static_cast<std::int16_t>(w16(p - prev) >> 7);
        const std::int16_t d2 = static_cast<std::int16_t>(w16(n1 - p) >> 7);
        if (spike(d1, d2)) {
            std::int16_t t = track(h, 3);
            // When the track agrees with neither neighbour, the midpoint of the two replaces it.
            if (melpeRelDiff(prev, t) > 4914 && melpeRelDiff(t, n1) > 6553)
                t = w16((n1 >> 1) + (prev >> 1));
            p = t;
        } else if (melpeRelDiff(p, prev) < 4916 || (melpeRelDiff(n1, prev) > 4914 && melpeRelDiff(n2, prev) > 4914)) {
            multipleRule(p, prev);
        } else {
            candidateRule(p, prev);
        }
    }

    // As lead, but with one following frame; the forward track fills the place of the second.
    void middle(std::int16_t& p, std::int16_t prev, bool prevVoiced, std::int16_t n1) const
    {
        if (enc->voicedRun < 2 || melpeContourFallTest(hist.records, h) == 1) {
            const std::int16_t t = track(h, 3);
            if (melpeRelDiff(p, t) <= 4915)
                return;
            if (melpeRelDiff(t, n1) < 4915) {
                p = t;
                return;
            }
            // A second track starting half a frame later breaks the disagreement between t and n1:
            // whichever value it supports is taken, unless p already lies near t2.
            const std::int16_t t2 = track(h + 1, 3);
            if (melpeRelDiff(t2, n1) < 4915) {
                if (melpeRelDiff(t, t2) < 4915)
                    p = t;
                else if (melpeRelDiff(p, t2) > 4915)
                    p = t2;
            } else if (melpeRelDiff(t, t2) < 4915) {
                p = t;
            }
            return;
        }
        if (!prevVoiced)
            return;
        const std::int16_t d1 = static_cast<std::int16_t>(w16(p - prev) >> 7);
        const std::int16_t d2 = static_cast<std::int16_t>(w16(n1 - p) >> 7);
        std::int16_t t = track(h, 3);
        if (spike(d1, d2)) {
            if (melpeRelDiff(prev, t) > 4914 && melpeRelDiff(t, n1) > 6553)
                t = w16((n1 >> 1) + (prev >> 1));
            p = t;
        } else if (melpeRelDiff(p, prev) < 4916 || (melpeRelDiff(n1, prev) > 4914 && melpeRelDiff(t, prev) > 4914)) {
            multipleRule(p, prev);
        } else if (melpeRelDiff(t, prev) < 4915) {
            p = t;
        } else {
            candidateRule(p, prev);
        }
    }

    // There is no following frame, so the track through the two look-ahead slots serves as the
    // next pitch.
    void last(std::int16_t& p, std::int16_t prev, bool prevVoiced) const
    {
        if (enc->voicedRun < 2 || melpeContourFallTest(hist.records, h) == 1) {
            const std::int16_t t = track(h, 2);
            if (melpeRelDiff(p, t) <= 4915)
                return;
            // Uses only the two newest slots. If this later track contradicts t, it replaces a p
            // that is far from it.
            const std::int16_t t1 = track(h + 1, 1);
            if (melpeRelDiff(t1, t) < 4915)
                p = t;
            else if (melpeRelDiff(p, t1) > 4914)
                p = t1;
            return;
        }
        if (!prevVoiced)
            return;
        const std::int16_t c = track(h, 2);
        const std::int16_t d = static_cast<std::int16_t>(w16(p - prev) >> 7);
        const std::int16_t d2 = static_cast<std::int16_t>(w16(c - p) >> 7);
        if (!spike(d, d2))
            return;
        if (melpeRelDiff(prev, c) < 4915) {
            p = c;
            return;
        }
        // Reached only for a spike whose forward track doesn't return to prev. The track is tried
        // first, then the candidate near prev, each by correlation if it is multiple-related to p;
        // otherwise prev and that candidate are averaged.
        const int i1 = cand(c);
        const int i2 = cand(p);
        const std::int16_t dc = w16(corrOf(i1) - corrOf(i2));
        if (melpeMultipleDistance(p, c) < 2621) {
            if ((c < p && dc > -6554) || dc > 6554)
                p = c;
            return;
        }
        const int i3 = cand(prev);
        const std::int16_t dd = pitchOf(i3);
        const std::int16_t dc3 = w16(corrOf(i3) - corrOf(i2));
        if (melpeMultipleDistance(p, dd) < 2621) {
            if ((dd < p && dc3 > -6554) || dc3 > 6554)
                p = dd;
        } else {
            p = w16((prev >> 1) + (dd >> 1));
        }
    }
};

// Band codes of the 1200 bit/s voicing classes, by 4-bit band code.
const std::int16_t kBandClass[16] = {0, 0, 0, 0, 0, 0, 0, 15, 8, 8, 8, 15, 12, 15, 15, 15};

// Compares with the energy peak left by earlier superframes, as the peak is updated after this
// call.
void smoothBands(MelpeEncoderState* enc, MelpeFrameParams* frames)
{
    const MelpeClassRecord* records = enc->classes1200;
    std::int16_t c[4]; // c[0] is the frame before the superframe
    c[0] = enc->prevBpvcClass;
    for (int k = 0; k < 3; ++k) {
        std::int16_t bpvc[5];
        melpeCopy(bpvc, frames[k].bpvc, 5);
        std::int16_t code = 0;
        // A class has bit 3 for band 1 down to bit 0 for band 4, and the table yields unbroken
        // runs from band 1: code 1010 becomes 1000. Unvoiced frames get -1, below every class.
        c[k + 1] = melpeQuantBpvc(bpvc, &code, 5) != 0 ? -1 : kBandClass[code & 15];
    }
    const std::int16_t peak = enc->peakEnergy;
    // c is changed in place, so the second frame already sees the smoothed class of the first.
    for (int k = 0; k < 2; ++k) {
        const std::int16_t a = c[k];
        const std::int16_t n = c[k + 2];
        std::int16_t& ck = c[k + 1];
        const std::int16_t e = records[2 * k + 2].energy;
        const std::int16_t s2 = frames[k].bpvc[2];
        const std::int16_t s3 = frames[k].bpvc[3];
        // Two strong neighbours lift a weaker frame between them, higher if it is loud or its
        // bands 2 and 3 are fairly voiced. Two weak ones pull a quiet, fully voiced frame down to
        // 12.
        if (a >= 13 && n >= 13) {
            raised(ck, static_cast<std::int16_t>(e > w16(peak - 1024) || (s2 > 8192 && s3 > 8192) ? 12 : 8));
        } else if (a >= 9 && n >= 9) {
            if (e > w16(peak - 2048) || (s2 > 6554 && s3 > 6554))
                raised(ck, 8);
        } else if (a < 8 && n < 8 && e < w16(peak - 1024) && s3 < 11469 && ck > 12) {
            ck = 12;
        }
    }
    const std::int16_t e = records[6].energy;
    const std::int16_t s2 = frames[1].bpvc[2];
    const std::int16_t s3 = frames[1].bpvc[3];
    // With no successor in the superframe, the last frame can only be raised.
    if (e > w16(peak - 614) && c[2] > 12 && s2 > 8192 && s3 > 8192)
        raised(c[3], 12);
    else if (e > w16(peak - 1024) && c[2] > 8 && s2 > 7273 && s3 > 7273)
        raised(c[3], 8);
    // Overwrites the measured strengths, so it must come after the tests that read them. Band 0
    // keeps its value.
    for (int k = 0; k < 3; ++k)
        for (int b = 1; b <= 4; ++b)
            frames[k].bpvc[b] = static_cast<std::int16_t>((c[k + 1] >> (4 - b)) & 1 ? 16384 : 0);
    enc->prevBpvcClass = c[3];
}

// Three frames at 1200 bit/s, four at 600. Slots 2k + 1 and 2k + 2 hold the halves of frame k, and
// the last two slots lie beyond the superframe.
void smoothSuper(MelpeEncoderState* enc, MelpeFrameParams* frames, bool is1200)
{
    const History hist = historyOf(enc, is1200);
    const int n = is1200 ? 3 : 4;
    // The floor moves only on frames whose halves are both class 3, keeping about 0.9 (29491 /
    // 32768) of the old energy.
    for (int k = 0; k < n; ++k)
        if (hist.records[2 * k + 1].classCode == 3 && hist.records[2 * k + 2].classCode == 3)
            enc->floorEnergy = melpeLogSmooth(enc->floorEnergy, 29491, hist.records[2 * k + 2].energy);

    std::int16_t prev = enc->prevSmoothPitch[hist.rate];
    for (int k = 0; k < n; ++k) {
        MelpeFrameParams& f = frames[k];
        const bool prevVoiced = (k == 0 ? enc->prevSmoothUv[hist.rate] : frames[k - 1].uvFlag) == 0;
        std::int16_t p = f.pitch;
        // The last two frames have less look-ahead and get their own rules; at 600 bit/s frames 0
        // and 1 are both leads.
        const int role = k == n - 1 ? 2 : k == n - 2 ? 1 : 0;
        const int h = 2 * k + 2;
        if (f.uvFlag != 0) {
            enc->voicedRun = 0;
        } else {
            // Counted before the rules run, so a run below 2 means the first voiced frame.
            ++enc->voicedRun;
            const FrameRules rules{enc, hist, h};
            const bool rising = melpeContourRiseTest(hist.records, h) != 0;
            if (role == 0) {
                if (frames[k + 1].uvFlag == 0 && frames[k + 2].uvFlag == 0 && !rising)
                    rules.lead(p, prev, prevVoiced, frames[k + 1].pitch, frames[k + 2].pitch);
            } else if (role == 1) {
                if (!rising)
                    rules.middle(p, prev, prevVoiced, frames[k + 1].pitch);
            } else if (hist.records[h + 1].classCode == 0 && hist.records[h + 2].classCode == 0 && !rising) {
                rules.last(p, prev, prevVoiced);
            }
        }
        f.pitch = p;
        // The reference is cut to whole samples like the candidates: 5250 becomes 5248, which is
        // 41 * 128.
        prev = static_cast<std::int16_t>(p & ~127);
    }

    if (is1200)
        smoothBands(enc, frames);

    for (int k = 0; k < n; ++k) {
        // voicedRun is fixed by now, so either all frames feed the peak or none, and a run above 2
        // means at least the last three were voiced.
        if (enc->voicedRun <= 2)
            continue;
        const std::int16_t e = hist.records[2 * k + 2].energy;
        enc->peakEnergy = melpeLogSmooth(enc->peakEnergy, 29491, e);
        // The peak jumps up at once but sinks only gradually.
        if (e > enc->peakEnergy)
            enc->peakEnergy = e;
    }

    // The last three half frames open the next superframe's history.
    const int first = 2 * n;
    // Old slots 2n + 1 and 2n + 2, so far look-ahead, become the halves of the next first frame;
    // new data belongs from slot 3 on.
    for (int s = 0; s < 3; ++s) {
        hist.records[s] = hist.records[first + s];
        hist.candidates[s] = hist.candidates[first + s];
    }
    enc->prevSmoothUv[hist.rate] = frames[n - 1].uvFlag;
    enc->prevSmoothPitch[hist.rate] = static_cast<std::int16_t>(frames[n - 1].pitch & ~127);
}

} // namespace

// Difference relative to the larger value: 8000 and 6400 give 1600 / 8000, a fifth. Expects
// positive pitches.
std::int16_t melpeRelDiff(std::int16_t a, std::int16_t b)
{
    const std::int16_t d = w16(a - b);
    const std::int16_t m = a > b ? a : b;
    return melpeDivide16(d < 0 ? w16(-d) : d, m);
}

// Takes a 32-bit b because three times a Q7 pitch can pass 16 bits: 3 * 20480 = 61440.
std::int16_t melpeRelDiff32(std::int16_t a, std::int32_t b)
{
    const std::int64_t d = static_cast<std::int64_t>(a) - b;
    const std::int32_t m = a > b ? a : b;
    return melpeDivide32(static_cast<std::int32_t>(d < 0 ? -d : d), m, 0);
}

// Distance of the larger value from the nearest multiple of the smaller. For 5000 and 10200, e is
// 15000, m becomes 10000 and the result is 200 / 10200. Equal values give 0.
std::int16_t melpeMultipleDistance(std::int16_t a, std::int16_t b)
{
    const std::int16_t c = a < b ? a : b;
    const std::int16_t d = a < b ? b : a;
    // Avoids dividing by zero; callers then see a perfect multiple.
    if (c <= 0)
        return 0;
    const std::int16_t e = melpeSat16((static_cast<std::int32_t>(d) / c + 1) * c);
    const std::int16_t m = d >= w16(e - (c >> 1)) ? e : w16(e - c);
    const std::int16_t diff = w16(d - m);
    return melpeDivide16(diff < 0 ? w16(-diff) : diff, d > m ? d : m);
}

// Overwrites candCost in slots h to h + n, like its 600 bit/s counterpart.
std::int16_t melpePitchTrellis8(MelpeEncoderState* enc, int h, int n)
{
    return trellis(enc->candidates1200, 8, h, n);
}
std::int16_t melpePitchTrellis10(MelpeEncoderState* enc, int h, int n)
{
    return trellis(enc->candidates600, 10, h, n);
}

int melpeNearestCandidate8(const MelpeEncoderState* enc, std::int16_t x, int h)
{
    return nearest(enc->candidates1200[h], 8, x);
}

int melpeNearestCandidate10(const MelpeEncoderState* enc, std::int16_t x, int h)
{
    return nearest(enc->candidates600[h], 10, x);
}

// Returns 1 when energy falls over time, since later half frames have higher slots. Either one
// step drops by more than 2458 or two steps together by more than 1638, with no marked climb
// nearby. Energies 9000, 8100, 7200 fall by 1800 and qualify.
int melpeContourRiseTest(const MelpeClassRecord* r, int h)
{
    const std::int32_t em2 = r[h - 2].energy, em1 = r[h - 1].energy, e0 = r[h].energy, e1 = r[h + 1].energy,
                       e2 = r[h + 2].energy;
    if (em1 - em2 < 1024 && e0 - em1 < 1024 && e1 - e0 < 1024
        && (em2 - em1 > 2458 || em1 - e0 > 2458 || e0 - e1 > 2458))
        return 1;
    if (e0 - em1 >= 614 || e1 - e0 >= 614)
        return 0;
    if (em1 - em2 < 614 && (em2 - e0 > 1638 || em1 - e1 > 1638))
        return 1;
    if (e2 - e1 >= 614)
        return 0;
    return em1 - e1 > 1638 || e0 - e2 > 1638 ? 1 : 0;
}

// The mirror image: returns 1 when energy climbs, as with 5000, 5900, 6800. The two-step test runs
// first, and failing it still leaves the single-step test.
int melpeContourFallTest(const MelpeClassRecord* r, int h)
{
    const std::int32_t em2 = r[h - 2].energy, em1 = r[h - 1].energy, e0 = r[h].energy, e1 = r[h + 1].energy,
                       e2 = r[h + 2].energy;
    if (!(em1 - e0 >= 614 || e0 - e1 >= 614)) {
        if (em2 - em1 < 614 && (e0 - em2 > 1638 || e1 - em1 > 1638))
            return 1;
        if (e1 - e2 < 614 && (e1 - em1 > 1638 || e2 - e0 > 1638))
            return 1;
    }
    if (em2 - em1 >= 1024 || em1 - e0 >= 1024 || e0 - e1 >= 1024)
        return 0;
    return em1 - em2 > 2458 || e0 - em1 > 2458 || e1 - e0 > 2458 ? 1 : 0;
}

// Averages two log energies in the linear domain: the result is the log of b parts of a and 1 - b
// parts of c, with b in Q15. Halving before subtracting keeps d within 16 bits.
std::int16_t melpeLogSmooth(std::int16_t a, std::int16_t b, std::int16_t c)
{
    const std::int16_t d = w16((c >> 1) - (a >> 1));
    // With c far below a its share is neglected, leaving a plus the log of its weight.
    if (d < -1024)
        return w16(a + (melpeLog10(b, 15) >> 1));
    // In Q5 a 16-bit ratio ends just below 1024, so a much larger c skips the power and a's share
    // is neglected.
    if (d > 3072)
        return w16(c + (melpeLog10(static_cast<std::int16_t>(32767 - b), 15) >> 1));
    const std::int16_t x = melpePow10(w16(d * 4), 5);
    // 32 is 1.0 in Q5 and stands for a itself, because x is the ratio of c to a.
    const std::int16_t y = melpeMix(x, 32, b);
    return w16(a + (melpeLog10(y, 5) >> 1));
}

void melpeSmoothSuper1200(MelpeEncoderState* enc, MelpeFrameParams* frames)
{
    smoothSuper(enc, frames, true);
}

void melpeSmoothSuper600(MelpeEncoderState* enc, MelpeFrameParams* frames)
{
    smoothSuper(enc, frames, false);
}
