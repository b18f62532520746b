// Table-driven nibble ADPCM coder and the byte stream of the headerless
// ADPCM file types.
#include "codecs/adpcms.h"
#include "codecs/ima_rw.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The Dialogic steps in 16-bit units: 12-bit precision.
const int oki_steps[49] = {
    256,  272,  304,  336,  368,  400,  448,  496,  544,  592,  656,  720,  800,
    880,  960,  1056, 1168, 1280, 1408, 1552, 1712, 1888, 2080, 2288, 2512, 2768,
    3040, 3344, 3680, 4048, 4464, 4912, 5392, 5936, 6528, 7184, 7904, 8704, 9568,
    10528, 11584, 12736, 14016, 15408, 16960, 18656, 20512, 22576, 24832,
};

// Indexed by the three magnitude bits of a code and shared by the IMA and OKI rows: the lower half
// shrinks the step by one place, the upper half widens it faster the larger the code.
const int step_changes[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

const int cl4_steps[4] = {256, 512, 1024, 2048};
const int cl4_changes[8] = {-1, 0, 0, 0, 0, 1, 1, 1};
const int cl3_steps[5] = {256, 512, 1024, 2048, 2560};
const int cl3_changes[4] = {-1, 0, 0, 1};
const int cl2_steps[6] = {256, 512, 1024, 2048, 4096, 8192};
const int cl2_changes[2] = {-1, 1};

// Rows stand in the order of the kwo_adpcm_ima to kwo_adpcm_cl2 constants. In a row the first
// number is the last valid index of its step table, and the change table has as many entries as
// the second number, so neither lookup in the decoder can run past its table.
const adpcm_setup_t setup_table[] = {
    {88, 8, 2, imaStepSizeTable, step_changes, ~0},
    {48, 8, 2, oki_steps, step_changes, ~15},
    {3, 8, 0, cl4_steps, cl4_changes, ~255},
    {4, 4, 0, cl3_steps, cl3_changes, ~255},
    {5, 2, 0, cl2_steps, cl2_changes, ~255},
};
constexpr int k_setups = (int)(sizeof setup_table / sizeof setup_table[0]);

zuv_sample_t to_sample(int v)
{
    // Shifting the unsigned form keeps negative samples well defined: -1 becomes 0xFFFF0000.
    return (zuv_sample_t)((zuv_uint32_t)v << 16);
}

// Writes the collected bytes; false (with the reason recorded) when they did
// not all reach the file. *written: how many did.
bool write_buffered(zuv_format_t* ft, adpcm_io_t* state, size_t* written)
{
    zuv_fileinfo_t& file = state->file;
    const size_t wanted = file.count;
    *written = wanted ? kwo_write_b_buf(ft, file.buf, wanted) : 0;
    // Emptied whether or not the write succeeds, so bytes that failed are not tried again.
    file.count = 0;
    if (*written == wanted)
        return true;
    if (!ft->zuv_errno)
        kwo_fail_errno(ft, ZUV_EOF, "write error");
    return false;
}

}  // namespace

void kwo_adpcm_init(adpcm_t* p, int type, int first_sample)
{
    p->setup = setup_table[std::clamp(type, 0, k_setups - 1)];
    p->last_output = first_sample;
    p->step_index = 0;
    p->errors = 0;
}

int kwo_adpcm_decode(int code, adpcm_t* p)
{
    const adpcm_setup_t& setup = p->setup;
    const int magnitude = code & (setup.sign - 1);
    const int step = setup.steps[p->step_index];
    // The added half step puts the result in the middle of the range a code stands for. OKI with
    // step 256 and magnitude 3: 256 * 7 >> 3 = 224, the middle of 192 to 255; the mask then clears
    // the low four bits, which are already 0 here.
    const int difference = setup.mask & ((step * (2 * magnitude + 1)) >> (setup.shift + 1));
    int s = code & setup.sign ? p->last_output - difference : p->last_output + difference;
    if (s < -32768 || s > 32767) {
        // Rounding to mid-range can overshoot by half of the smallest quantum even on ordinary
        // data, so that much is clipped without being counted as an error.
        const int grace = setup.mask & (step >> (setup.shift + 1));
        if (s < -32768 - grace || s > 32767 + grace) {
            kwo_debug_most("code=%i step=%i grace=%i s=%i", code & (2 * setup.sign - 1), step, grace, s);
            ++p->errors;
        }
        s = s <= -32769 ? -32768 : 32767;
    }
    p->last_output = s;
    // Moves after the sample is rebuilt, so the change applies to the next code.
    p->step_index = std::clamp(p->step_index + setup.changes[magnitude], 0, setup.max_step_index);
    return s;
}

int kwo_adpcm_encode(int sample, adpcm_t* p)
{
    const adpcm_setup_t& setup = p->setup;
    int diff = std::clamp(sample, -32768, 32767) - p->last_output;
    int sign = 0;
    if (diff < 0) {
        sign = setup.sign;
        diff = -diff;
    }
    const int step = setup.steps[p->step_index];
    // OKI at step 256: a difference of 200 gives 800 / 256 = 3, one of 1000 gives 15 and is capped
    // at 7, the rest being left for later codes to catch up.
    const int code = sign | std::min((diff << setup.shift) / step, setup.sign - 1);
    // Run for its effect on the state: the next difference is taken from what a decoder will have
    // rebuilt, not from the true input, so coding errors do not pile up.
    kwo_adpcm_decode(code, p);
    return code;
}

void kwo_adpcm_reset(adpcm_io_t* state, zuv_encoding_t type)
{
    state->file.count = 0;
    state->file.pos = 0;
    state->store.byte = 0;
    state->store.flag = 0;
    kwo_adpcm_init(&state->encoder, type == ZUV_ENCODING_OKI_ADPCM ? kwo_adpcm_oki : kwo_adpcm_ima, 0);
}

namespace {

int adpcm_start(zuv_format_t* ft, adpcm_io_t* state, zuv_encoding_t type)
{
    // The size must not be 0: the read loop would ask for no bytes and go round without end, and
    // the writer stores a byte before it tests for a full buffer.
    state->file.size = zuv_globals.bufsiz ? zuv_globals.bufsiz : 8192;
    state->file.buf = kwo_valloc<uint8_t>(state->file.size);
    ft->signal.channels = 1;
    kwo_adpcm_reset(state, type);
    return kwo_rawstart(ft, zuv_true, zuv_false, zuv_true, type, 4);
}

}  // namespace

int kwo_adpcm_oki_start(zuv_format_t* ft, adpcm_io_t* state)
{
    return adpcm_start(ft, state, ZUV_ENCODING_OKI_ADPCM);
}

int kwo_adpcm_ima_start(zuv_format_t* ft, adpcm_io_t* state)
{
    return adpcm_start(ft, state, ZUV_ENCODING_IMA_ADPCM);
}

size_t kwo_adpcm_read(zuv_format_t* ft, adpcm_io_t* state, zuv_sample_t* buffer, size_t len)
{
    adpcm_t* coder = &state->encoder;
    size_t n = 0;
    if (state->store.flag && len) {
        buffer[n++] = to_sample(kwo_adpcm_decode(state->store.byte, coder));
        state->store.flag = 0;
    }
    // Only the bytes this request needs are taken from the stream, so a
    // container can read its own fields between calls.
    zuv_fileinfo_t& file = state->file;
    while (n < len) {
        // Rounded up to whole bytes: 5 samples still wanted take 3 bytes, and the sixth code is
        // kept in store for the next call.
        const size_t wanted = std::min((len - n + 1) / 2, file.size);
        const size_t got = kwo_read_b_buf(ft, file.buf, wanted);
        for (size_t i = 0; i < got; ++i) {
            const uint8_t byte = file.buf[i];
            buffer[n++] = to_sample(kwo_adpcm_decode(byte >> 4, coder));
            if (n < len) {
                buffer[n++] = to_sample(kwo_adpcm_decode(byte & 0x0F, coder));
            } else {
                state->store.byte = byte & 0x0F;
                state->store.flag = 1;
            }
        }
        if (got < wanted)
            break;
    }
    return n;
}

size_t kwo_adpcm_write(zuv_format_t* ft, adpcm_io_t* state, const zuv_sample_t* buffer,
                       size_t length)
{
    adpcm_t* coder = &state->encoder;
    zuv_fileinfo_t& file = state->file;
    // Codes of earlier calls still waiting in the buffer come out first.
    size_t earlier = 2 * file.count + state->store.flag;
    for (size_t i = 0; i < length; ++i) {
        const int code = kwo_adpcm_encode(ZUV_SAMPLE_TO_SIGNED(16, buffer[i], ft->clips), coder);
        if (!state->store.flag) {
            state->store.byte = (uint8_t)(code << 4);
            state->store.flag = 1;
            continue;
        }
        file.buf[file.count++] = (uint8_t)(state->store.byte | code);
        state->store.flag = 0;
        // A full buffer is written out at once, so the store above has room each time.
        if (file.count < file.size)
            continue;
        size_t written;
        if (!write_buffered(ft, state, &written)) {
            // Only this call's codes in the bytes that made it count as written.
            const size_t reached = 2 * written;
            // With 3 bytes and a pending nibble from before, earlier is 7; if 10 bytes reach the
            // file, 20 codes did, 13 of them from this call.
            return reached > earlier ? std::min(reached - earlier, i + 1) : 0;
        }
        earlier = 0;
    }
    return length;
}

int kwo_adpcm_flush(zuv_format_t* ft, adpcm_io_t* state)
{
    zuv_fileinfo_t& file = state->file;
    if (state->store.flag && file.buf) {
        // A lone last code takes a byte of its own, its low nibble empty.
        if (file.count == file.size) {
            size_t written;
            if (!write_buffered(ft, state, &written))
                return ZUV_EOF;
        }
        file.buf[file.count++] = state->store.byte;
        state->store.flag = 0;
    }
    size_t written;
    // With nothing buffered this succeeds without touching the file.
    return write_buffered(ft, state, &written) ? ZUV_SUCCESS : ZUV_EOF;
}

int kwo_adpcm_stopread(zuv_format_t* ft, adpcm_io_t* state)
{
    if (state->encoder.errors)
        kwo_warn("%s: ADPCM state errors: %u", ft->filename, (unsigned)state->encoder.errors);
    free(state->file.buf);
    state->file.buf = nullptr;
    return ZUV_SUCCESS;
}

int kwo_adpcm_stopwrite(zuv_format_t* ft, adpcm_io_t* state)
{
    const int result = state->file.buf ? kwo_adpcm_flush(ft, state) : ZUV_SUCCESS;
    free(state->file.buf);
    state->file.buf = nullptr;
    return result;
}
