// Table-driven 4-bit (and narrower) ADPCM nibble coder: IMA as a continuous
// stream, OKI/Dialogic and the Creative Labs 4-, 3- and 2-bit codings; with
// the buffered byte reader and writer of the headerless ADPCM file types.
#ifndef ZUV_ADPCMS_H
#define ZUV_ADPCMS_H

#include "zuv_i.h"

// One coding: its step sizes, how codes move through them, and the output
// precision.
struct adpcm_setup_t {
    int max_step_index;  // highest index into steps
    int sign;            // the code's sign bit; the magnitude is the bits below it
    int shift;           // encoder scaling (the decoder uses shift + 1)
    const int* steps;    // step size by index
    const int* changes;  // step-index change by code magnitude
    int mask;            // applied to every decoded difference
};

// Rows of the setup table, the `type` of kwo_adpcm_init.
enum {
    kwo_adpcm_ima = 0,
    kwo_adpcm_oki = 1,
    kwo_adpcm_cl4 = 2,
    kwo_adpcm_cl3 = 3,
    kwo_adpcm_cl2 = 4
};

struct adpcm_t {
    adpcm_setup_t setup;
    int last_output;  // the last reconstructed sample
    int step_index;
    int errors;  // decoded values that overshot the 16-bit range beyond the tolerance
};

// The byte buffer of a headerless stream being written.
struct zuv_fileinfo_t {
    uint8_t* buf;  // owned, `size` bytes
    size_t size;
    size_t count;  // bytes held
    size_t pos;
};

// Private state of the headerless ADPCM types (and of formats that embed
// such a stream).
struct adpcm_io_t {
    adpcm_t encoder;
    struct {
        uint8_t byte;  // reading: the pending low nibble; writing: the pending high-nibble code
        uint8_t flag;  // a nibble is pending
    } store;
    zuv_fileinfo_t file;
};

// Coder: setup row `type` (0..4), starting from first_sample.
void kwo_adpcm_init(adpcm_t* p, int type, int first_sample);
// The 16-bit sample a code reconstructs; only the code's low bits (sign bit
// and below) are used.
int kwo_adpcm_decode(int code, adpcm_t* p);
// The code for a 16-bit sample; the state advances as the decoder's would.
int kwo_adpcm_encode(int sample, adpcm_t* p);

// Headerless streams. reset: counters, pending nibble and coder state to 0,
// OKI coding for ZUV_ENCODING_OKI_ADPCM, IMA otherwise.
void kwo_adpcm_reset(adpcm_io_t* state, zuv_encoding_t type);
int kwo_adpcm_oki_start(zuv_format_t* ft, adpcm_io_t* state);
int kwo_adpcm_ima_start(zuv_format_t* ft, adpcm_io_t* state);
// Samples delivered; two per byte, high nibble first.
size_t kwo_adpcm_read(zuv_format_t* ft, adpcm_io_t* state, zuv_sample_t* buffer, size_t len);
// Samples accepted: all of them unless writing to the file failed, then only
// those whose codes reached it.
size_t kwo_adpcm_write(zuv_format_t* ft, adpcm_io_t* state, const zuv_sample_t* buffer,
                       size_t length);
// Writes the buffered bytes, a pending code as a byte of its own.
int kwo_adpcm_flush(zuv_format_t* ft, adpcm_io_t* state);
int kwo_adpcm_stopread(zuv_format_t* ft, adpcm_io_t* state);
int kwo_adpcm_stopwrite(zuv_format_t* ft, adpcm_io_t* state);

// Operations of the vox handler, shared by the ima handler.
size_t kwo_vox_read(zuv_format_t* ft, zuv_sample_t* buf, size_t len);
size_t kwo_vox_write(zuv_format_t* ft, const zuv_sample_t* buf, size_t len);
int kwo_vox_stopread(zuv_format_t* ft);
int kwo_vox_stopwrite(zuv_format_t* ft);
// The raw codec's seek; a nibble held back from the last read is dropped.
int kwo_vox_seek(zuv_format_t* ft, zuv_uint64_t offset);

#endif
