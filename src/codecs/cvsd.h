// Continuously variable slope delta modulation with the filters of the
// military standard for 16000 and 32000 bit/s, and the operations of the
// headerless `cvsd` type and the `dvms` type (the same data behind a
// 120-byte header with a checksum).
#ifndef ZUV_CODECS_CVSD_H
#define ZUV_CODECS_CVSD_H

#include "zuv_i.h"

int kwo_cvsdstartread(zuv_format_t* ft);
size_t kwo_cvsdread(zuv_format_t* ft, zuv_sample_t* buf, size_t nsamp);
int kwo_cvsdstopread(zuv_format_t* ft);
int kwo_cvsdseek(zuv_format_t* ft, zuv_uint64_t offset);
int kwo_cvsdstartwrite(zuv_format_t* ft);
size_t kwo_cvsdwrite(zuv_format_t* ft, const zuv_sample_t* buf, size_t nsamp);
int kwo_cvsdstopwrite(zuv_format_t* ft);

int kwo_dvmsstartread(zuv_format_t* ft);
int kwo_dvmsstartwrite(zuv_format_t* ft);
int kwo_dvmsstopwrite(zuv_format_t* ft);

// The DVMS header's checksum: the low 16 bits of the sum of bytes 0 to 116.
unsigned kwo_dvms_checksum(const uint8_t header[120]);

#endif
