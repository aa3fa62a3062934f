/*
 * Turns quantiser indices into channel bytes and back for the 2400, 1200 and 600 bit/s modes. The
 * two higher rates share one path: parity is written into fields an unvoiced frame leaves idle,
 * the fields are laid out one bit per byte in a scratch buffer, and that buffer is packed lowest
 * bit first. The readers reverse this and judge voicing from the pitch code and its redundancy. At
 * 600 bit/s there is no parity; a 5-bit voicing index fixes every other field width, so it must be
 * known before anything else is read.
 */
#include "melpe/MelpeBitstream.hpp"

namespace {

// Channel bit i of a 2400 bit/s frame is parameter bit kOrder2400[i].
const std::uint8_t kOrder2400[54] = {0,  17, 9,  28, 34, 3,  4,  39, 1,  2,  13, 38, 14, 10, 11, 40, 15, 21,
                                     27, 45, 12, 26, 25, 33, 20, 24, 23, 32, 44, 46, 22, 31, 53, 52, 51, 7,
                                     6,  19, 18, 29, 37, 30, 36, 35, 43, 42, 16, 41, 50, 49, 48, 47, 8,  5};

int ones(unsigned v)
{
    return __builtin_popcount(v);
}

// The ascending numbers below 2^bits with the given numbers of 1 bits.
struct CodeList {
    // Room for the largest list used, the 126 nine-bit codes with four or five 1 bits.
    std::uint16_t codes[128];
    int size = 0;
    // Scanning v upwards makes the list ascending, so encoder and decoder agree on the index of
    // each code without a stored table.
    CodeList(int bits, int minOnes, int maxOnes)
    {
        for (unsigned v = 0; v < (1u << bits) && size < 128; ++v)
            if (ones(v) >= minOnes && ones(v) <= maxOnes)
                codes[size++] = static_cast<std::uint16_t>(v);
    }
    // The inverse of codes[index] by linear search; -1 means the code is not in the list, which
    // callers must rule out or test before using the result as an index.
    int position(std::uint16_t code) const
    {
        for (int i = 0; i < size; ++i)
            if (codes[i] == code)
                return i;
        return -1;
    }
};

// 2400 bit/s pitch codes: 7-bit numbers with at least three 1 bits (99 of them).
const CodeList& pitchCodes2400()
{
    // Built on first use. The list starts 7, 11, 13, 14, 19, so pitch index 0 is sent as 0000111.
    // With three or more 1 bits, a voiced code stays at least two bit errors away from anything
    // the decoder takes as unvoiced.
    static const CodeList list(7, 3, 7);
    return list;
}

// 1200 bit/s single-voiced pitch codes by the number of 1 bits.
const CodeList& singleCodes(int count)
{
    // The lists have 126, 126, 84 and 36 entries. Indices run to 98, so the six-ones list is too
    // short alone and the seven-ones list continues it from index 84.
    static const CodeList four(9, 4, 4), five(9, 5, 5), six(9, 6, 6), seven(9, 7, 7);
    return count == 4 ? four : count == 5 ? five : count == 6 ? six : seven;
}

std::uint16_t bit(std::uint16_t v, int b)
{
    return static_cast<std::uint16_t>((v >> b) & 1);
}

// Clears the bit before setting it, so a field can be overwritten without being zeroed first.
void setBit(std::uint16_t& v, int b, unsigned value)
{
    v = static_cast<std::uint16_t>((v & ~(1u << b)) | ((value & 1u) << b));
}

// A Hamming word: data bits (from a field, most significant named bit first) and parity bits (to
// or from fields). Each entry names a field and a bit of it.
struct BitRef {
    std::uint16_t* field;
    // The field pointer is null for such an entry, so the bit number has to be tested before the
    // pointer is followed.
    int bit; // -1: a constant 0 bit
};

void gather(std::uint8_t* word, const BitRef* refs, int n)
{
    for (int i = 0; i < n; ++i)
        word[i] = refs[i].bit < 0 ? 0 : static_cast<std::uint8_t>(bit(*refs[i].field, refs[i].bit));
}

// Constant entries are skipped, so a correction that lands on a padding bit is simply dropped.
void scatter(const std::uint8_t* word, const BitRef* refs, int n)
{
    for (int i = 0; i < n; ++i)
        if (refs[i].bit >= 0)
            setBit(*refs[i].field, refs[i].bit, word[i]);
}

// Encodes data refs[0..3] into the parity refs[4..n).
void encodeHamming(std::uint8_t* scratch, const BitRef* refs, int n)
{
    // Only the data is gathered; the parity bits are computed in scratch[4..n) and then written
    // over whatever the parity fields held.
    gather(scratch, refs, 4);
    melpeHammingParity(scratch, static_cast<std::int16_t>(n), 4);
    scatter(scratch + 4, refs + 4, n - 4);
}

// Checks and corrects the data refs[0..3] from the parity refs[4..n); 1 when uncorrectable.
std::int16_t decodeHamming(std::uint8_t* scratch, const BitRef* refs, int n)
{
    gather(scratch, refs, n);
    const std::int16_t failed = melpeHammingCorrect(scratch, static_cast<std::int16_t>(n), 4);
    // After a failure the fields keep their received values. The parity fields are not rewritten
    // in either case, so callers must reset those that carry a meaning of their own.
    if (!failed)
        scatter(scratch, refs, 4);
    return failed;
}

} // namespace

// Appends the low count bits of value, lowest first, with unitWidth bits in each stream byte. The
// stream pointer and bitIndex carry the position to the next call. With unitWidth 1 each bit takes
// a whole byte: value 6 with count 3 gives the bytes 0, 1, 1.
void melpePackBits(std::uint16_t value, std::uint8_t** stream, std::int16_t* bitIndex, std::int16_t count,
                   std::int16_t unitWidth)
{
    for (int j = 0; j < count; ++j) {
        const std::uint8_t b = static_cast<std::uint8_t>((value >> j) & 1);
        // The first bit of a byte assigns instead of OR-ing, so the buffer needs no clearing
        // beforehand.
        if (*bitIndex == 0) {
            **stream = b;
        } else {
            **stream = static_cast<std::uint8_t>(**stream | (b << *bitIndex));
        }
        if (++*bitIndex >= unitWidth) {
            *bitIndex = 0;
            ++*stream;
        }
    }
}

// The mirror of melpePackBits. The result is the OR of the mask bits found in the stream bytes
// tested; the callers here pass mask 0, so for them it stays 0 and the data bits alone count.
std::int16_t melpeUnpackBits(const std::uint8_t** stream, std::int16_t* bitIndex, std::uint16_t* value,
                             std::int16_t count, std::int16_t unitWidth, std::int16_t mask)
{
    std::int16_t erased = static_cast<std::int16_t>(mask & **stream);
    std::uint16_t v = 0;
    for (int j = 0; j < count; ++j) {
        v = static_cast<std::uint16_t>(v | (((**stream >> *bitIndex) & 1) << j));
        if (++*bitIndex >= unitWidth) {
            *bitIndex = 0;
            ++*stream;
        }
    }
    // When the read ends exactly on a byte boundary the pointer already stands on the next field's
    // byte, which must not count towards this one.
    if (*bitIndex != 0)
        erased = static_cast<std::int16_t>(erased | (mask & **stream));
    *value = v;
    return erased;
}

// Highest bit first, one bit per byte: value 5 with count 4 gives 0, 1, 0, 1. This is the opposite
// order to melpePackBits, and the two must not be mixed within one rate.
void melpeWriteBitsMsb(std::uint16_t value, std::int16_t count, std::uint8_t* bits)
{
    for (int i = 0; i < count; ++i)
        bits[i] = static_cast<std::uint8_t>((value >> (count - 1 - i)) & 1);
}

std::uint16_t melpeReadBitsMsb(std::int16_t count, const std::uint8_t* bits)
{
    std::uint16_t v = 0;
    for (int i = 0; i < count; ++i)
        v = static_cast<std::uint16_t>((v << 1) | (bits[i] & 1));
    // Shifting before each OR leaves the first bit read as the highest, which undoes
    // melpeWriteBitsMsb.
    return v;
}

void melpeBitsToBytesMsb(const std::uint8_t* bits, std::uint8_t* bytes, std::int16_t n)
{
    // Rounded up, so 54 bits take 7 bytes. The bytes are cleared first because bits are OR-ed in,
    // which also leaves the two spare low bits of the seventh byte 0.
    const int byteCount = (n + 7) / 8;
    for (int k = 0; k < byteCount; ++k)
        bytes[k] = 0;
    for (int i = 0; i < n; ++i)
        bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | ((bits[i] & 1) << (7 - i % 8)));
}

void melpeBytesToBitsMsb(const std::uint8_t* bytes, std::uint8_t* bits, std::int16_t n)
{
    for (int i = 0; i < n; ++i)
        bits[i] = static_cast<std::uint8_t>((bytes[i / 8] >> (7 - i % 8)) & 1);
}

// Fills bits[4..n) from the four data bits in bits[0..3]. Data 1, 0, 1, 1 gives parity 0, 1, 0
// and, for n = 8, a fourth bit 0. Each data bit enters a different set of parity sums, which is
// what lets an error be located.
void melpeHammingParity(std::uint8_t* bits, std::int16_t n, std::int16_t k)
{
    (void)k;
    const unsigned d0 = bits[0] & 1, d1 = bits[1] & 1, d2 = bits[2] & 1, d3 = bits[3] & 1;
    bits[4] = static_cast<std::uint8_t>(d0 ^ d1 ^ d3);
    bits[5] = static_cast<std::uint8_t>(d0 ^ d2 ^ d3);
    bits[6] = static_cast<std::uint8_t>(d1 ^ d2 ^ d3);
    if (n == 8)
        bits[7] = static_cast<std::uint8_t>(d0 ^ d1 ^ d2);
}

// Recomputes the parity from the received data and reads the mismatches, first parity bit highest,
// as a syndrome. If d1 alone is wrong in an 8-bit word, the first, third and fourth parities
// disagree, giving binary 1011 = 11, the entry for d1, and that bit is flipped.
std::int16_t melpeHammingCorrect(std::uint8_t* bits, std::int16_t n, std::int16_t k)
{
    std::uint8_t expected[8] = {bits[0], bits[1], bits[2], bits[3], 0, 0, 0, 0};
    melpeHammingParity(expected, n, k);
    int syndrome = 0;
    for (int j = 0; j < n - 4; ++j)
        syndrome = (syndrome << 1) | ((bits[4 + j] ^ expected[4 + j]) & 1);
    // The syndrome of each data bit in error, d0..d3.
    static const int kData8[4] = {13, 11, 7, 14};
    // With three parity bits, these four values together with the single-bit ones 1, 2 and 4 use
    // up every nonzero syndrome, so a 7-bit word is never reported as uncorrectable.
    static const int kData7[4] = {6, 5, 3, 7};
    const int* data = n == 8 ? kData8 : kData7;
    if (syndrome == 0)
        return 0;
    for (int d = 0; d < 4; ++d) {
        if (syndrome == data[d]) {
            bits[d] ^= 1;
            return 0;
        }
    }
    // A parity bit in error leaves the data as it is; any other (8,4) syndrome is a double error.
    return (ones(static_cast<unsigned>(syndrome)) == 1) ? 0 : 1;
}

// Divides the data polynomial by x^4 + x + 1 in a four-bit shift register, highest power c[12]
// first, and stores the remainder in c[0..3]. Data shorter than nine bits must sit at the top end,
// ending at c[12].
void melpeCyclicParity(std::uint8_t* c, std::int16_t dataBits)
{
    unsigned r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    for (int i = 12; i >= 13 - dataBits; --i) {
        const unsigned t = (c[i] & 1u) ^ r3;
        r3 = r2;
        r2 = r1;
        r1 = r0 ^ t;
        r0 = t;
    }
    c[0] = static_cast<std::uint8_t>(r0);
    c[1] = static_cast<std::uint8_t>(r1);
    c[2] = static_cast<std::uint8_t>(r2);
    c[3] = static_cast<std::uint8_t>(r3);
}

// Divides the whole 13-bit word by the same polynomial and returns 1 when a remainder is left. The
// word is shorter than the polynomial's period of 15, so any one or two wrong bits are noticed;
// nothing is corrected.
std::int16_t melpeCyclicSyndrome(const std::uint8_t* c, std::int16_t n)
{
    (void)n;
    // Loading the top four bits directly saves four shifts in which nothing could be fed back.
    unsigned r0 = c[9] & 1u, r1 = c[10] & 1u, r2 = c[11] & 1u, r3 = c[12] & 1u;
    for (int i = 8; i >= 0; --i) {
        const unsigned t = (c[i] & 1u) ^ r3;
        const unsigned old3 = r3;
        r3 = r2;
        r2 = r1;
        r1 = r0 ^ old3;
        r0 = t;
    }
    return static_cast<std::int16_t>((r0 | r1 | r2 | r3) != 0);
}

// The index goes in with its highest bit at c[4] and its lowest at c[12]. Index 256 sets only
// c[4], whose remainder is x + 1, so c[0] and c[1] become 1 and the code is 12. The decoder must
// rebuild the word in this same order.
std::uint16_t melpeCyclicCode(std::uint16_t index)
{
    std::uint8_t c[13] = {};
    for (int i = 0; i < 9; ++i)
        c[4 + i] = static_cast<std::uint8_t>(bit(index, 8 - i));
    melpeCyclicParity(c, 9);
    return static_cast<std::uint16_t>(c[0] << 3 | c[1] << 2 | c[2] << 1 | c[3]);
}

// ---- 2400 bit/s ----

namespace {

// The four codes that protect an unvoiced 2400 bit/s frame.
struct Fec2400 {
    // The first four data bits use the 8-bit code because it can report a double error, which then
    // decides whether the whole frame is rejected. The other three words can only correct.
    BitRef lsfHigh[8];
    BitRef lsfLow[7];
    BitRef gainHigh[7];
    BitRef gainLow[7];
    // The references point into x, so this object must not outlive it. The thirteen parity bits
    // exactly fill the 4 bits of bpvcIndex[0], the 8 of fsmagIndex and the 1 of jitterIndex[0],
    // overwriting what was there.
    explicit Fec2400(MelpeQuantIndices& x)
        : lsfHigh{{&x.lsfIndex[0], 6},  {&x.lsfIndex[0], 5},  {&x.lsfIndex[0], 4},  {&x.lsfIndex[0], 3},
                  {&x.bpvcIndex[0], 3}, {&x.bpvcIndex[0], 2}, {&x.bpvcIndex[0], 1}, {&x.bpvcIndex[0], 0}},
          lsfLow{{&x.lsfIndex[0], 2}, {&x.lsfIndex[0], 1}, {&x.lsfIndex[0], 0}, {nullptr, -1},
                 {&x.fsmagIndex, 7},  {&x.fsmagIndex, 6},  {&x.fsmagIndex, 5}},
          gainHigh{{&x.gainIndex[1], 4}, {&x.gainIndex[1], 3}, {&x.gainIndex[1], 2}, {&x.gainIndex[1], 1},
                   {&x.fsmagIndex, 4},   {&x.fsmagIndex, 3},   {&x.fsmagIndex, 2}},
          gainLow{{&x.gainIndex[1], 0}, {&x.gainIndex[0], 2}, {&x.gainIndex[0], 1},  {&x.gainIndex[0], 0},
                  {&x.fsmagIndex, 1},   {&x.fsmagIndex, 0},   {&x.jitterIndex[0], 0}}
    {
    }
};

struct Field {
    std::uint16_t* value;
    int width;
};

} // namespace

// Changes x in place and must run once per frame: a second call on a voiced frame would take the
// pitch code just stored for an index.
void melpeFecEncode2400(MelpeEncoderState* enc, MelpeQuantIndices* x)
{
    const CodeList& codes = pitchCodes2400();
    if (x->uvFlags[0] != 0) {
        x->pitchIndex = 0;
        Fec2400 fec(*x);
        encodeHamming(enc->codeScratch, fec.lsfHigh, 8);
        encodeHamming(enc->codeScratch, fec.lsfLow, 7);
        encodeHamming(enc->codeScratch, fec.gainHigh, 7);
        encodeHamming(enc->codeScratch, fec.gainLow, 7);
    } else {
        // An index past the end is held at the last entry, so 98 and anything above it are sent as
        // 127.
        x->pitchIndex = codes.codes[x->pitchIndex < codes.size ? x->pitchIndex : codes.size - 1];
    }
}

// The number of 1 bits in the received pitch code decides the voicing: none or one is unvoiced,
// two is an erasure, three or more is voiced. One flipped bit therefore cannot turn an unvoiced
// frame into a voiced one, and a three-ones code that loses a bit is reported as erased.
std::int16_t melpeFecDecode2400(MelpeDecoderState* dec, MelpeQuantIndices* x, std::int16_t erased)
{
    const int n = ones(x->pitchIndex & 0x7f);
    if (n == 2) {
        x->uvFlags[0] = 0;
        return 1;
    }
    if (n > 2) {
        x->uvFlags[0] = 0;
        // The search cannot miss here, since every 7-bit number with at least three 1 bits is in
        // the list.
        x->pitchIndex = static_cast<std::uint16_t>(pitchCodes2400().position(x->pitchIndex & 0x7f));
        return erased;
    }
    x->uvFlags[0] = 1;
    x->pitchIndex = 0;
    Fec2400 fec(*x);
    const std::int16_t failed = decodeHamming(dec->codeScratch, fec.lsfHigh, 8);
    // These bits carried parity, not band voicing, so they are cleared once the first word has
    // been decoded and before the early return.
    x->bpvcIndex[0] = 0;
    if (failed)
        return 1;
    // The results are ignored because 7-bit words cannot report a failure.
    decodeHamming(dec->codeScratch, fec.lsfLow, 7);
    decodeHamming(dec->codeScratch, fec.gainHigh, 7);
    decodeHamming(dec->codeScratch, fec.gainLow, 7);
    // Replaces the last parity bit, which travelled in this field, with a fixed value.
    x->jitterIndex[0] = 1;
    return erased;
}

namespace {

// The parameter fields of a 2400 bit/s frame in parameter-bit order; sync is a field of its own.
void fields2400(MelpeQuantIndices& x, std::uint16_t& sync, Field* f)
{
    // The widths add up to 54, the length of kOrder2400. Packing and reading both walk this table,
    // so a changed order or width stays consistent between them, but Fec2400 and kOrder2400 would
    // need to follow.
    const Field all[11] = {{&x.gainIndex[1], 5},   {&sync, 1},           {&x.gainIndex[0], 3}, {&x.pitchIndex, 7},
                           {&x.jitterIndex[0], 1}, {&x.bpvcIndex[0], 4}, {&x.lsfIndex[0], 7},  {&x.lsfIndex[1], 6},
                           {&x.lsfIndex[2], 6},    {&x.lsfIndex[3], 6},  {&x.fsmagIndex, 8}};
    for (int i = 0; i < 11; ++i)
        f[i] = all[i];
}

} // namespace

void melpePack2400(MelpeEncoderState* enc, MelpeQuantIndices* x, std::uint8_t* out)
{
    // Parity and pitch code must be in x before the fields are serialised; x is left holding the
    // coded values.
    melpeFecEncode2400(enc, x);
    // The sync bit alternates from frame to frame. It is parameter bit 5, which kOrder2400 places
    // last, at channel bit 53.
    enc->syncToggle = static_cast<std::int16_t>(enc->syncToggle ^ 1);
    std::uint16_t sync = static_cast<std::uint16_t>(enc->syncToggle);
    Field fields[11];
    fields2400(*x, sync, fields);
    std::uint8_t* p = enc->bits;
    std::int16_t bitIndex = 0;
    for (const Field& f : fields)
        melpePackBits(*f.value, &p, &bitIndex, static_cast<std::int16_t>(f.width), 1);
    for (int k = 0; k < 7; ++k)
        out[k] = 0;
    for (int i = 0; i < 54; ++i)
        out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (enc->bits[kOrder2400[i]] << (i % 8)));
}

// Undoes the channel order, refills the fields and leaves voicing and correction to the decode
// step. The sync bit is read only to keep the position right and is then discarded. A result of 1
// means the frame is erased.
std::int16_t melpeRead2400(MelpeDecoderState* dec, MelpeQuantIndices* x, const std::uint8_t* bytes)
{
    for (int i = 0; i < 54; ++i)
        dec->bits[kOrder2400[i]] = static_cast<std::uint8_t>((bytes[i / 8] >> (i % 8)) & 1);
    std::uint16_t sync = 0;
    Field fields[11];
    fields2400(*x, sync, fields);
    const std::uint8_t* p = dec->bits;
    std::int16_t bitIndex = 0;
    std::int16_t erased = 0;
    for (const Field& f : fields)
        erased = static_cast<std::int16_t>(
            erased | melpeUnpackBits(&p, &bitIndex, f.value, static_cast<std::int16_t>(f.width), 1, 0));
    x->uvFlags[0] = 0;
    return melpeFecDecode2400(dec, x, erased);
}

// ---- 1200 bit/s ----

namespace {

struct Fec1200 {
    // The ten gain bits are split four, four and two, the last word being padded with two constant
    // zeros. The eleven parity bits occupy all of fsmagIndexSuper, the two bits of bpvcIndex[0]
    // and the jitter bit.
    BitRef gainHigh[8];
    BitRef gainMiddle[8];
    BitRef gainLow[7];
    explicit Fec1200(MelpeQuantIndices& x)
        : gainHigh{{&x.gainIndex[0], 9},    {&x.gainIndex[0], 8},    {&x.gainIndex[0], 7},    {&x.gainIndex[0], 6},
                   {&x.fsmagIndexSuper, 7}, {&x.fsmagIndexSuper, 6}, {&x.fsmagIndexSuper, 5}, {&x.fsmagIndexSuper, 4}},
          gainMiddle{{&x.gainIndex[0], 5},    {&x.gainIndex[0], 4},    {&x.gainIndex[0], 3},
                     {&x.gainIndex[0], 2},    {&x.fsmagIndexSuper, 3}, {&x.fsmagIndexSuper, 2},
                     {&x.fsmagIndexSuper, 1}, {&x.fsmagIndexSuper, 0}},
          gainLow{{&x.gainIndex[0], 1}, {&x.gainIndex[0], 0}, {nullptr, -1},         {nullptr, -1},
                  {&x.bpvcIndex[0], 1}, {&x.bpvcIndex[0], 0}, {&x.jitterIndex[0], 0}}
    {
    }
};

constexpr int kUUU = 7;

bool allUnvoiced(const MelpeQuantIndices& x)
{
    return x.uvFlags[0] && x.uvFlags[1] && x.uvFlags[2];
}

// The first frame is the highest bit and a set bit means unvoiced, so voiced, voiced, unvoiced
// gives 1.
int pattern(const MelpeQuantIndices& x)
{
    return (x.uvFlags[0] ? 4 : 0) | (x.uvFlags[1] ? 2 : 0) | (x.uvFlags[2] ? 1 : 0);
}

// The LSF block's slots in writing order for a voicing pattern; filler bits follow with the value
// fillerValue.
struct LsfLayout {
    int count;
    int slot[7];
    int width[7];
    int fillerBits;
    int fillerValue;
};

// In every layout the widths plus filler come to 42 bits, for example 9 + 4 + 8 + 6 + 6 + 6 + 3
// for pattern 1. That keeps the gain and later fields at fixed positions whatever the pattern. The
// fillers also serve as evidence of the pattern: ones for pattern 1, zeros for pattern 7.
const LsfLayout& lsfLayout(int p)
{
    static const LsfLayout joint = {7, {0, 1, 2, 3, 4, 8, 9}, {8, 6, 5, 5, 4, 8, 6}, 0, 0};
    static const LsfLayout vvu = {6, {0, 4, 8, 9, 10, 11}, {9, 4, 8, 6, 6, 6}, 3, 7};
    static const LsfLayout vuu = {6, {0, 1, 2, 3, 4, 8}, {8, 6, 5, 5, 9, 9}, 0, 0};
    static const LsfLayout uvu = {6, {0, 4, 5, 6, 7, 8}, {9, 8, 6, 5, 5, 9}, 0, 0};
    static const LsfLayout uuv = {6, {0, 4, 8, 9, 10, 11}, {9, 9, 8, 6, 5, 5}, 0, 0};
    static const LsfLayout uuu = {6, {0, 4, 8, 1, 5, 9}, {9, 9, 9, 4, 4, 4}, 3, 0};
    switch (p) {
    case 1:
        return vvu;
    case 3:
        return vuu;
    case 5:
        return uvu;
    case 6:
        return uuv;
    case 7:
        return uuu;
    default:
        return joint;
    }
}

// The three voiced-frame positions of each pattern, in frame order.
int voicedFrames(int p, int* frames)
{
    // The array needs room for three entries; only the first n returned are set.
    int n = 0;
    for (int f = 0; f < 3; ++f)
        if (!((p >> (2 - f)) & 1))
            frames[n++] = f;
    return n;
}

// Writer and reader over the 81-element bit buffer, LSB first.
struct BitWriter {
    std::uint8_t* p;
    std::int16_t index = 0;
    // A width of 0 writes nothing, which is how layouts without filler pass through.
    void put(std::uint16_t v, int width) { melpePackBits(v, &p, &index, static_cast<std::int16_t>(width), 1); }
};

struct BitReader {
    const std::uint8_t* p;
    std::int16_t index = 0;
    std::int16_t erased = 0;
    std::uint16_t get(int width)
    {
        std::uint16_t v = 0;
        erased =
            static_cast<std::int16_t>(erased | melpeUnpackBits(&p, &index, &v, static_cast<std::int16_t>(width), 1, 0));
        return v;
    }
};

// Reads at a fixed position without moving a reader, so the redundant fields can be examined
// before the pattern, and with it the layout, is known.
std::uint16_t field(const std::uint8_t* bits, int first, int width)
{
    std::uint16_t v = 0;
    for (int i = 0; i < width; ++i)
        v = static_cast<std::uint16_t>(v | (bits[first + i] << i));
    return v;
}

} // namespace

void melpeFecEncode1200(MelpeEncoderState* enc, MelpeQuantIndices* x)
{
    // With any voiced frame the parity fields hold real parameters, so x must stay untouched.
    if (!allUnvoiced(*x))
        return;
    Fec1200 fec(*x);
    encodeHamming(enc->codeScratch, fec.gainHigh, 8);
    encodeHamming(enc->codeScratch, fec.gainMiddle, 8);
    encodeHamming(enc->codeScratch, fec.gainLow, 7);
    for (int f = 0; f < 3; ++f)
        x->lsfIndexSuper[4 * f + 1] = melpeCyclicCode(x->lsfIndexSuper[4 * f] & 0x1ff);
}

// Meant for the all-unvoiced pattern only, where these fields carry parity. If either 8-bit gain
// word is uncorrectable it returns 1 at once, leaving lsfError as the caller set it.
std::int16_t melpeFecDecode1200(MelpeDecoderState* dec, MelpeQuantIndices* x, std::int16_t erased,
                                std::int16_t* lsfError)
{
    Fec1200 fec(*x);
    std::int16_t failed = decodeHamming(dec->codeScratch, fec.gainHigh, 8);
    failed = static_cast<std::int16_t>(failed | decodeHamming(dec->codeScratch, fec.gainMiddle, 8));
    failed = static_cast<std::int16_t>(failed | (erased != 0));
    if (failed)
        return 1;
    decodeHamming(dec->codeScratch, fec.gainLow, 7);
    for (int f = 0; f < 3; ++f) {
        std::uint8_t c[13];
        const std::uint16_t code = x->lsfIndexSuper[4 * f + 1];
        const std::uint16_t index = x->lsfIndexSuper[4 * f];
        for (int i = 0; i < 4; ++i)
            c[i] = static_cast<std::uint8_t>(bit(code, 3 - i));
        for (int i = 0; i < 9; ++i)
            c[4 + i] = static_cast<std::uint8_t>(bit(index, 8 - i));
        // A bad LSF index is only flagged for its own frame; the index itself is kept as received.
        lsfError[f] = melpeCyclicSyndrome(c, 13);
    }
    return 0;
}

void melpePack1200(MelpeEncoderState* enc, MelpeQuantIndices* x, std::uint8_t* out)
{
    // Must precede the writes below, since it places parity in the gain-related fields and cyclic
    // codes in slots 1, 5 and 9.
    melpeFecEncode1200(enc, x);
    enc->syncToggle = static_cast<std::int16_t>(enc->syncToggle ^ 1);
    const int p = pattern(*x);
    int voiced[3];
    const int nv = voicedFrames(p, voiced);
    std::uint16_t mode = 0;
    std::uint16_t pitch = 0;
    // With one voiced frame the mode stays 0 and the number of 1 bits in the pitch code names the
    // frame: five for the first, four for the second, six or seven for the third. Index 90 in the
    // third frame becomes entry 90 - 84 = 6 of the seven-ones list.
    if (nv == 1) {
        const int pi = x->pitchIndex > 98 ? 98 : x->pitchIndex;
        if (voiced[0] == 0) {
            pitch = singleCodes(5).codes[pi];
        } else if (voiced[0] == 1) {
            pitch = singleCodes(4).codes[pi];
        } else {
            pitch = pi < 84 ? singleCodes(6).codes[pi] : singleCodes(7).codes[pi - 84];
        }
    } else if (nv == 2) {
        mode = p == 1 ? 1 : p == 2 ? 2 : 4;
        pitch = static_cast<std::uint16_t>(x->pitchIndex & 0x1ff);
    } else if (nv == 3) {
        // With three voiced frames the pitch index has eleven bits, and its top two select one of
        // the modes not used by other patterns. Index 1300 = 2 * 512 + 276 is sent as mode 6 with
        // pitch field 276.
        static const std::uint16_t kHigh[4] = {3, 5, 6, 7};
        mode = kHigh[(x->pitchIndex >> 9) & 3];
        pitch = static_cast<std::uint16_t>(x->pitchIndex & 0x1ff);
    }
    BitWriter w{enc->bits};
    w.put(static_cast<std::uint16_t>(enc->syncToggle), 1);
    w.put(mode, 3);
    // Even parity over the mode, so the reader can tell that one of these four bits has flipped.
    w.put(static_cast<std::uint16_t>(ones(mode) & 1), 1);
    w.put(pitch, 9);
    const LsfLayout& layout = lsfLayout(p);
    for (int s = 0; s < layout.count; ++s)
        w.put(x->lsfIndexSuper[layout.slot[s]], layout.width[s]);
    w.put(static_cast<std::uint16_t>(layout.fillerValue), layout.fillerBits);
    w.put(x->gainIndex[0], 10);
    for (int i = 0; i < nv; ++i)
        w.put(x->bpvcIndex[voiced[i]], 2);
    if (nv == 2) {
        // Bits 70 and 71 repeat the pattern as 1, 2 or 3, giving the reader a second opinion when
        // the mode parity fails.
        w.put(static_cast<std::uint16_t>(p == 1 ? 1 : p == 2 ? 2 : 3), 2);
    } else if (nv == 1) {
        // Bits 68 and 69 name the voiced frame as 3, 2 or 1 and must agree with the weight of the
        // pitch code when it is decoded.
        w.put(static_cast<std::uint16_t>(3 - voiced[0]), 2);
        w.put(0, 2);
    } else if (nv == 0) {
        // This field holds parity for the last gain word here; the four zeros after it keep the
        // total at 81 bits.
        w.put(x->bpvcIndex[0], 2);
        w.put(0, 4);
    }
    w.put(x->fsmagIndexSuper, 8);
    w.put(x->jitterIndex[0], 1);
    // The 81 bits need eleven bytes, of which the last uses only its lowest bit.
    for (int k = 0; k < 11; ++k)
        out[k] = 0;
    for (int i = 0; i < 81; ++i)
        out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | ((enc->bits[i] & 1) << (i % 8)));
}

namespace {

constexpr int VVV = 0, VVU = 1, VUV = 2, UVV = 4;

// Single decode of a 1200 bit/s pitch field: the pattern and pitch index, or -1 when the code is
// none of the encoder's or its check fails.
int singleDecode(std::uint16_t pitch, std::uint16_t x2, bool unvoicedValid, std::uint16_t& index)
{
    const int n = ones(pitch);
    index = 0;
    // One stray 1 bit is tolerated in the all-zero unvoiced code, provided the caller found
    // supporting evidence elsewhere.
    if (n <= 1)
        return unvoicedValid ? kUUU : -1;
    struct Choice {
        int ones;
        int pattern;
        std::uint16_t x2;
        int offset;
    };
    // The columns are the weight of the code, the pattern it implies, the expected bits 68..69 and
    // the index offset, matching what melpePack1200 writes for one voiced frame.
    const Choice choices[4] = {{4, 5, 2, 0}, {5, 3, 3, 0}, {6, 6, 1, 0}, {7, 6, 1, 84}};
    for (const Choice& c : choices) {
        if (n != c.ones)
            continue;
        const int position = singleCodes(n).position(pitch);
        // The four- and five-ones lists have 126 entries but only the first 99 are ever sent, so a
        // later position reveals a channel error.
        if (position < 0 || position + c.offset > 98 || x2 != c.x2)
            return -1;
        index = static_cast<std::uint16_t>(position + c.offset);
        return c.pattern;
    }
    return -1;
}

} // namespace

// Recovers the pattern first, because the field layout depends on it, and then reads the fields in
// order. The return value covers only the gain words of an all-unvoiced superframe; erasure and
// voicing doubts are reported through flags, so callers have to look there too.
std::int16_t melpeRead1200(MelpeDecoderState* dec, MelpeQuantIndices* x, MelpeChannelFlags1200* flags,
                           const std::uint8_t* bytes)
{
    std::uint8_t* b = dec->bits;
    for (int i = 0; i < 81; ++i)
        b[i] = static_cast<std::uint8_t>((bytes[i / 8] >> (i % 8)) & 1);
    const std::uint16_t e = field(b, 1, 3);
    const bool perr = field(b, 4, 1) != static_cast<std::uint16_t>(ones(e) & 1);
    const std::uint16_t pitch = field(b, 5, 9);
    const std::uint16_t f3 = field(b, 53, 3);
    const std::uint16_t x2 = field(b, 68, 2);
    const std::uint16_t x3 = field(b, 70, 2);

    MelpeChannelFlags1200 d{};
    d.pitchMode = 1;
    d.parityError = perr ? 1 : 0;
    int p = VVV;
    std::uint16_t pitchIndex = pitch;
    // If the code is rejected the superframe is marked erased and read with the all-unvoiced
    // layout and pitch index 0.
    auto single = [&](bool unvoicedValid) {
        const int decided = singleDecode(pitch, x2, unvoicedValid, pitchIndex);
        if (decided < 0) {
            d.erased = 1;
            d.pitchMode = 0;
            pitchIndex = 0;
            p = kUUU;
        } else {
            p = decided;
        }
    };
    // Restores the top two pitch bits that the packer hid in the mode: mode 6 gives 1024, so field
    // 276 becomes 1300 again. Mode 3 stands for 0.
    const std::uint16_t high = e == 5 ? 512 : e == 6 ? 1024 : e == 7 ? 1536 : 0;
    switch (e) {
    case 0:
        if (!perr || x3 == 0) {
            single(x2 == 0);
        } else if (x2 == 1 && f3 == 7) {
            p = VVU;
        } else if (x2 == 2) {
            p = VUV;
        } else if (x2 == 3) {
            p = UVV;
        } else {
            d.pitchMode = 2;
            d.voicingError = 1;
        }
        break;
    case 1:
    case 2:
    case 4:
        if (!perr) {
            p = e == 1 ? VVU : e == 2 ? VUV : UVV;
        } else if (x3 == 0) {
            // Zero in bits 70..71 is what the packer writes for at most one voiced frame, so a
            // mode of 0 with one flipped bit arrives here. An unvoiced reading also needs the zero
            // filler in bits 53..55.
            single(f3 == 0);
        } else if (x3 == 1 && f3 == 7) {
            p = VVU;
        } else {
            d.voicingError = 1;
        }
        break;
    case 3:
    case 5:
        // Mode 1 with one extra bit set becomes 3 or 5. The parity failure, the repeated pattern
        // and the filler of ones must all agree before that explanation is accepted.
        if (perr && x3 == 1 && f3 == 7) {
            p = VVU;
        } else {
            pitchIndex = static_cast<std::uint16_t>(pitch + high);
            d.voicingError = perr ? 1 : 0;
        }
        break;
    case 6:
        if (perr && x3 == 3) {
            p = UVV;
        } else {
            pitchIndex = static_cast<std::uint16_t>(pitch + high);
            d.voicingError = perr ? 1 : 0;
        }
        break;
    default:
        pitchIndex = static_cast<std::uint16_t>(pitch + high);
        d.voicingError = perr ? 1 : 0;
        break;
    }
    d.pattern = static_cast<std::int16_t>(p);

    for (int f = 0; f < 3; ++f)
        x->uvFlags[f] = static_cast<std::uint16_t>((p >> (2 - f)) & 1);
    x->pitchIndex = pitchIndex;
    int voiced[3];
    const int nv = voicedFrames(p, voiced);
    // The 14 bits before this point are sync (1), mode (3), mode parity (1) and pitch (9).
    BitReader r{b + 14};
    const LsfLayout& layout = lsfLayout(p);
    for (int s = 0; s < layout.count; ++s)
        x->lsfIndexSuper[layout.slot[s]] = r.get(layout.width[s]);
    r.get(layout.fillerBits);
    x->gainIndex[0] = r.get(10);
    // Only voiced frames have a transmitted value, so the others are zeroed rather than left over
    // from an earlier superframe.
    for (int k = 0; k < 3; ++k)
        x->bpvcIndex[k] = 0;
    for (int i = 0; i < nv; ++i)
        x->bpvcIndex[voiced[i]] = r.get(2);
    if (nv == 2) {
        r.get(2);
    } else if (nv == 1) {
        r.get(4);
    } else if (nv == 0) {
        // The first value is parity and the other two are the zero filler; reading all six bits
        // brings the reader to the next field at bit 72.
        for (int k = 0; k < 3; ++k)
            x->bpvcIndex[k] = r.get(2);
    }
    x->fsmagIndexSuper = r.get(8);
    x->jitterIndex[0] = r.get(1);
    if (nv == 0)
        d.fecFailed = melpeFecDecode1200(dec, x, r.erased, d.lsfError);
    *flags = d;
    return d.fecFailed;
}

// Expands a four-bit code to band strengths of 16384 or 0, band 1 from the highest bit and band 4
// from the lowest. Code 12 turns on bands 1 and 2. Band 0 follows the voicing flag alone, and code
// 1 is treated as having no upper band.
void melpeBpvcFromCode(std::int16_t* bpvc, std::uint16_t code, std::int16_t uv, std::int16_t bands)
{
    bpvc[0] = static_cast<std::int16_t>(uv ? 0 : 16384);
    const bool none = uv || code == 1;
    for (int b = 1; b < bands && b < 5; ++b)
        bpvc[b] = static_cast<std::int16_t>(!none && ((code >> (4 - b)) & 1) ? 16384 : 0);
}

// ---- 600 bit/s ----

namespace {

// Four frames x five bands (band 0 first) per row.
const char* const kVoicing600[32] = {
    "11111111001000010000", "11100111001000000000", "11100100001000010000", "11100100000000000000",
    "10000100000000000000", "10000100001000010000", "00000000001000010000", "00000000001000000000",
    "00000000000000011100", "10000100001000011100", "00000000000000010000", "00000100000000010000",
    "00000100000000000000", "00000000000000000000", "10000111001000010000", "00000111000000000000",
    "11100111001110011100", "11111111111110011100", "11111111111111110000", "11111111001110010000",
    "11100111001110011111", "11100111111111111111", "11111111111111111111", "11111111111111111100",
    "10000100001110011100", "11100100001110011111", "00000000001110011111", "00000100001111111111",
    "10000111001110011111", "10000111001111111111", "00000111001111111111", "00000111001110011111",
};

// One row per mode: channel bit i carries field bit row[i]. Each row begins 0 to 4, so the voicing
// index can be read before the row is known. A row must name each of 0 to 53 exactly once, or a
// field bit would be lost.
const std::uint8_t kPermutation600[6][54] = {
    {0,  1,  2,  3,  4,  47, 48, 49, 50, 51, 52, 53, 41, 42, 43, 44, 45, 46, 17, 18, 19, 35, 36, 37, 20, 21, 22,
     38, 39, 40, 13, 14, 15, 31, 32, 33, 9,  10, 16, 27, 28, 34, 5,  11, 12, 23, 29, 30, 6,  7,  8,  24, 25, 26},
    {0,  1,  2,  3,  4,  47, 5,  6,  7,  48, 49, 50, 8,  9,  10, 51, 52, 53, 41, 42, 43, 44, 45, 46, 19, 20, 21,
     34, 35, 36, 22, 23, 24, 37, 38, 39, 15, 16, 29, 30, 31, 40, 11, 17, 18, 25, 32, 33, 12, 13, 14, 26, 27, 28},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  49, 50, 51, 8,  9,  10, 11, 52, 53, 12, 43, 44, 45, 46, 47, 22, 23, 24,
     37, 38, 39, 25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  49, 50, 51, 8,  9,  10, 11, 52, 53, 21, 22, 23, 36, 37, 38, 12, 43, 44,
     45, 46, 47, 24, 25, 26, 39, 40, 41, 17, 18, 19, 31, 32, 42, 13, 20, 27, 33, 34, 35, 14, 15, 16, 28, 29, 30},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  8,  49, 50, 9,  10, 11, 12, 51, 52, 22, 23, 24, 37, 38, 39, 43, 44, 45,
     46, 47, 53, 25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0,  1,  2,  3,  4,  45, 5,  6,  7,  8,  22, 38, 23, 24, 25, 39, 40, 41, 9,  10, 12, 46, 47, 48, 26, 27, 28,
     42, 43, 44, 11, 17, 33, 49, 50, 51, 18, 19, 20, 34, 35, 36, 13, 21, 29, 37, 52, 53, 14, 15, 16, 30, 31, 32},
};

// Indexed by the classes of the first and second pair. Classes 1 and 2 share entries, as do 3, 4
// and 5, so the mode depends only on whether none, one or both frames of each pair are voiced.
const std::int16_t kModeTable[6][6] = {{0, 1, 1, 3, 3, 3}, {1, 2, 2, 4, 4, 4}, {1, 2, 2, 4, 4, 4},
                                       {3, 4, 4, 5, 5, 5}, {3, 4, 4, 5, 5, 5}, {3, 4, 4, 5, 5, 5}};

// Returns 0 for no voiced frame, 1 for only the second, 2 for only the first, and 3 to 5 when both
// are voiced, rising as both frames share band 1 and then band 3. Row 17 has its last two frames
// at 11100, so band 1 is shared but band 3 is not, giving class 4.
int pairClass(int index, int a, int b)
{
    const bool va = melpeVoicing600(static_cast<std::int16_t>(index), static_cast<std::int16_t>(a), 0);
    const bool vb = melpeVoicing600(static_cast<std::int16_t>(index), static_cast<std::int16_t>(b), 0);
    if (!va && !vb)
        return 0;
    if (!va)
        return 1;
    if (!vb)
        return 2;
    auto band = [&](int f, int bnd) {
        return melpeVoicing600(static_cast<std::int16_t>(index), static_cast<std::int16_t>(f),
                               static_cast<std::int16_t>(bnd));
    };
    if (!band(a, 1) || !band(b, 1))
        return 3;
    if (!band(a, 3) || !band(b, 3))
        return 4;
    return 5;
}

// The field-order bit string of a superframe: voicing, pitch, LSF stages of each pair from the last
// to the first, gain stages from the last to the first.
template <typename Visit> void fields600(MelpeIndices600& x, Visit visit)
{
    // The visitor receives each field by reference, so one walk serves both writing and reading
    // and the order cannot diverge. Mode, stage counts and widths must already be set.
    visit(x.voicingIndex, 5);
    if (x.mode == 1) {
        visit(x.pitchIndex[0], 6);
    } else if (x.mode >= 2) {
        visit(x.pitchIndex[0], 5);
        visit(x.pitchIndex[1], 2);
        visit(x.pitchIndex[2], 1);
    }
    for (int pair = 0; pair < 2; ++pair)
        for (int s = x.lsfStages[pair] - 1; s >= 0; --s)
            visit(x.lsfIndex[pair][s], x.lsfBits[pair][s]);
    for (int s = x.gainStages - 1; s >= 0; --s)
        visit(x.gainIndex[s], x.gainBits[s]);
}

} // namespace

std::int16_t melpeVoicing600(std::int16_t index, std::int16_t frame, std::int16_t band)
{
    // Index and frame are masked into range, but band is not and has to be 0 to 4.
    return static_cast<std::int16_t>(kVoicing600[index & 31][5 * (frame & 3) + band] == '1');
}

// Derives the complete layout from the voicing index, and the widths must total 54 for every row.
// With pair classes 0 and 1 the mode is 1, and voicing 5, pitch 6, LSFs 14 and 16 and gains 7 and
// 6 make 54.
void melpeMode600(MelpeIndices600* x)
{
    x->voicingIndex = static_cast<std::int16_t>(x->voicingIndex & 31);
    const int c0 = pairClass(x->voicingIndex, 0, 1);
    const int c1 = pairClass(x->voicingIndex, 2, 3);
    x->pairClass[0] = static_cast<std::int16_t>(c0);
    x->pairClass[1] = static_cast<std::int16_t>(c1);
    x->mode = kModeTable[c0][c1];
    x->lsfOption[0] = static_cast<std::int16_t>(c0 <= 2 ? (c1 == 0 ? 0 : 1) : (c1 >= 1 && c1 <= 2 ? 1 : 0));
    x->lsfOption[1] = static_cast<std::int16_t>(c0 == 0 ? 0 : c0 <= 2 ? 1 : (c1 <= 2 ? 1 : 0));
    for (int pair = 0; pair < 2; ++pair) {
        static const std::int16_t kClass0[4] = {6, 4, 4, 4};
        static const std::int16_t kOption0[4] = {7, 5, 4, 0};
        static const std::int16_t kOption1[4] = {6, 5, 4, 0};
        const bool voicedPair = x->pairClass[pair] != 0;
        const std::int16_t* widths = !voicedPair ? kClass0 : x->lsfOption[pair] == 0 ? kOption0 : kOption1;
        // An unvoiced pair gets a fourth stage only under option 0, raising it from 14 to 18 bits;
        // that happens when both pairs are unvoiced and no pitch is sent.
        x->lsfStages[pair] = static_cast<std::int16_t>(!voicedPair && x->lsfOption[pair] == 0 ? 4 : 3);
        for (int s = 0; s < 4; ++s)
            x->lsfBits[pair][s] = s < x->lsfStages[pair] ? widths[s] : 0;
    }
    static const std::int16_t kGainSet[6] = {0, 0, 1, 1, 1, 2};
    static const std::int16_t kGainBits[6][2] = {{7, 6}, {7, 6}, {6, 5}, {6, 5}, {6, 5}, {9, 0}};
    x->gainSet = kGainSet[x->mode];
    // Mode 5 spends its gain bits in one 9-bit stage, so its second width is 0 and is not visited.
    x->gainStages = static_cast<std::int16_t>(x->mode == 5 ? 1 : 2);
    x->gainBits[0] = kGainBits[x->mode][0];
    x->gainBits[1] = kGainBits[x->mode][1];
}

const std::uint8_t* melpePermutation600(std::int16_t mode)
{
    return kPermutation600[mode < 0 || mode > 5 ? 0 : mode];
}

void melpePack600(MelpeIndices600* x, std::uint8_t* out)
{
    // The layout follows from the voicing index alone, as the decoder sees it.
    melpeMode600(x);
    std::uint8_t f[64] = {}; // every mode fills exactly 54
    int position = 0;
    fields600(*x, [&](std::int16_t& value, int width) {
        // Masking keeps the low bits only, so a value wider than its field cannot spill into the
        // next one.
        const std::uint16_t masked = static_cast<std::uint16_t>(value & ((1 << width) - 1));
        melpeWriteBitsMsb(masked, static_cast<std::int16_t>(width), f + position);
        position += width;
    });
    std::uint8_t channel[54];
    const std::uint8_t* perm = melpePermutation600(x->mode);
    for (int i = 0; i < 54; ++i)
        channel[i] = f[perm[i]];
    melpeBitsToBytesMsb(channel, out, 54);
}

void melpeRead600(const std::uint8_t* bytes, MelpeIndices600* x, MelpeFrameParams* frames)
{
    std::uint8_t channel[54];
    melpeBytesToBitsMsb(bytes, channel, 54);
    // Works directly on the channel bits because the first five are not permuted in any mode.
    x->voicingIndex = static_cast<std::int16_t>(melpeReadBitsMsb(5, channel));
    for (int k = 0; k < 4; ++k) {
        for (int b = 0; b < 5; ++b)
            frames[k].bpvc[b] = static_cast<std::int16_t>(
                melpeVoicing600(x->voicingIndex, static_cast<std::int16_t>(k), static_cast<std::int16_t>(b)) ? 16384
                                                                                                             : 0);
        // The strength is either 0 or 16384 here, so the flag is 1 exactly when band 0 is off.
        frames[k].uvFlag = static_cast<std::int16_t>(frames[k].bpvc[0] < 9831);
    }
    // Has to come before the permutation and the field walk, both of which depend on the mode set
    // here.
    melpeMode600(x);
    std::uint8_t f[64] = {};
    const std::uint8_t* perm = melpePermutation600(x->mode);
    for (int i = 0; i < 54; ++i)
        f[perm[i]] = channel[i];
    int position = 0;
    fields600(*x, [&](std::int16_t& value, int width) {
        value = static_cast<std::int16_t>(melpeReadBitsMsb(static_cast<std::int16_t>(width), f + position));
        position += width;
    });
}
