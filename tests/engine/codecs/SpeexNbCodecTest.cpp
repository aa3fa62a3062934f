// The Speex decoder against what a sender can put under its payload type: garbage decodes to
// nothing (or the frames before it) without the library writing to stderr, and real speech still
// decodes whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "CodecTestSupport.hpp"

namespace SpeexNbCodecTests {

using namespace CodecTestSupport;

namespace {

// Everything written to file descriptor 2 while it is set aside.
class StderrCapture {
public:
    // Redirects the descriptor itself and not just the stream, so output that bypasses stdio is
    // caught too. The original descriptor is kept in saved.
    StderrCapture()
    {
        std::fflush(stderr);
        file = std::tmpfile();
        saved = ::dup(2);
        ::dup2(::fileno(file), 2);
    }
    ~StderrCapture()
    {
        // Descriptor 2 is put back before the file is closed; otherwise it would go on pointing at
        // the temporary file for the rest of the process.
        restore();
        std::fclose(file);
    }
    // Reading ends the capture: whatever is written afterwards goes to the real stderr again.
    std::string text()
    {
        restore();
        std::string out;
        std::rewind(file);
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
            out.push_back(static_cast<char>(c));
        return out;
    }

private:
    void restore()
    {
        // A saved of -1 means already restored, so the destructor can follow text() without harm.
        if (saved < 0)
            return;
        // Flushed while descriptor 2 is still the file, so that buffered text counts as captured.
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }
    std::FILE* file = nullptr;
    int saved = -1;
};

} // namespace

TEST(SpeexNbCodec, GarbageDecodesWithoutTheLibraryWritingToStderr)
{
    auto decoder = makeDecoder("ctSpxNb8000", kRecorderFormat);
    ASSERT_TRUE(decoder->start());
    // A fixed seed gives the same 2000 payloads, of 1 to 400 bytes each, for a given standard
    // library.
    std::mt19937 random(97);
    std::vector<short> pcm(40000);
    StderrCapture capture;
    for (int i = 0; i < 2000; ++i) {
        std::vector<unsigned char> payload(1 + random() % 400);
        for (unsigned char& byte : payload)
            byte = static_cast<unsigned char>(random());
        const std::int32_t n = decoder->decode(payload.data(), payload.size(), pcm.data(), pcm.size());
        EXPECT_GE(n, 0);
    }
    EXPECT_EQ(capture.text(), "");
}

TEST(SpeexNbCodec, SpeechDecodesWholeAtEveryRate)
{
    for (const char* codec : {"ctSpxNb2150", "ctSpxNb8000", "ctSpxNb24600"}) {
        SCOPED_TRACE(codec);
        auto encoder = makeEncoder(codec, kRecorderFormat);
        // At 60 ms a payload carries three of Speex's 20 ms frames, so the decoder has to go on
        // past the first one to return the full sample count.
        encoder->setFramingMs(60);
        ASSERT_TRUE(encoder->start());
        const auto payloads = encodeAll(*encoder, speechLike(kRecorderFormat, 8000), 160);
        ASSERT_FALSE(payloads.empty());
        auto decoder = makeDecoder(codec, kRecorderFormat);
        ASSERT_TRUE(decoder->start());
        std::vector<short> pcm(40000);
        StderrCapture capture;
        for (const Payload& p : payloads)
            EXPECT_EQ(decoder->decode(p.bytes.data(), p.bytes.size(), pcm.data(), pcm.size()),
                      static_cast<std::int32_t>(p.samplesOut));
        EXPECT_EQ(capture.text(), "");
    }
}

} // namespace SpeexNbCodecTests
