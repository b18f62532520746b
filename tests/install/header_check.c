/* Uses the public header alone, compiled once as C and once as C++: the
 * sample conversions must give the same values and count the same clips in
 * both languages, and every record must be reachable by its typedef name. */
#include <zuv.h>

#include <stdio.h>
#include <string.h>

/* Mismatches are counted rather than ending the program, so one run reports every wrong conversion
   and main turns the count into the exit status. */
static int failures;

/* Both values are widened to long long, which holds signed and unsigned 32-bit values unchanged. */
static void expect(long long got, long long want, const char* what)
{
    if (got != want) {
        fprintf(stderr, "%s: got %lld, want %lld\n", what, got, want);
        ++failures;
    }
}

int main(void)
{
    /* A running total shared by the conversions below and never reset, so each expected count
       depends on the order of the calls. It is checked in a separate statement after the
       conversion that may raise it. */
    zuv_uint64_t clips = 0;
    zuv_signalinfo_t signal;
    zuv_encodinginfo_t encoding;
    zuv_format_t* ft = NULL;
    zuv_effects_chain_t* chain = NULL;

    memset(&signal, 0, sizeof signal);
    memset(&encoding, 0, sizeof encoding);
    encoding.encoding = ZUV_ENCODING_SIGN2;
    (void)ft;
    (void)chain;

    expect(ZUV_SIGNED_TO_SAMPLE(16, -32768), ZUV_SAMPLE_MIN, "signed 16 to sample");
    /* 255 - 128 is 127, which goes into the top byte. */
    expect(ZUV_UNSIGNED_TO_SAMPLE(8, 255), 0x7F000000, "unsigned 8 to sample");
    expect(ZUV_SAMPLE_TO_SIGNED(16, ZUV_SAMPLE_MAX, clips), 32767, "max to signed 16");
    expect((long long)clips, 1, "clip of max to signed 16");
    /* 0x8000 is half of the 0x10000 that one 16-bit step spans. */
    expect(ZUV_SAMPLE_TO_SIGNED(16, 0x8000, clips), 1, "half step rounds up");
    expect(ZUV_SAMPLE_TO_UNSIGNED(8, 0, clips), 128, "zero to unsigned 8");
    expect(ZUV_SAMPLE_TO_SIGNED(32, -5, clips), -5, "32 bits unchanged");
    expect((long long)clips, 1, "no further clips");
    /* 1.0 scales to 2^31, one above the maximum, yet is taken as full scale and not as a clip. */
    expect(ZUV_FLOAT_64BIT_TO_SAMPLE(1.0, clips), ZUV_SAMPLE_MAX, "1.0 to sample");
    expect((long long)clips, 1, "1.0 does not count as a clip");
    expect(ZUV_FLOAT_64BIT_TO_SAMPLE(-1.5, clips), ZUV_SAMPLE_MIN, "-1.5 to sample");
    expect(ZUV_FLOAT_64BIT_TO_SAMPLE(-0.25, clips), -0x20000000, "-0.25 to sample");
    expect(ZUV_FLOAT_32BIT_TO_SAMPLE(2.0f, clips), ZUV_SAMPLE_MAX, "2.0f to sample");
    expect((long long)clips, 3, "clips of -1.5 and 2.0f");
    expect(ZUV_ROUND_CLIP_COUNT(2147483647.5, clips), ZUV_SAMPLE_MAX, "rounded top");
    expect(ZUV_ROUND_CLIP_COUNT(-2.5, clips), -3, "halves away from zero");
    expect((long long)clips, 4, "rounded top counts");
    expect((long long)(ZUV_SAMPLE_TO_FLOAT_64BIT(0x40000000) * 4), 2, "sample to double");
    /* A float has 24 significant bits, so the maximum rounds up to 1.0, and that counts as a clip. */
    expect((long long)(ZUV_SAMPLE_TO_FLOAT_32BIT(ZUV_SAMPLE_MAX, clips) * 2), 2, "max to float");
    expect((long long)clips, 5, "max to float counts");
    expect((long long)sizeof(zuv_encoding_t), (long long)sizeof(unsigned), "encoding size");
    expect(ZUV_IGNORE_LENGTH == ZUV_UNKNOWN_LEN - 1, 1, "length sentinels");
    return failures ? 1 : 0;
}
