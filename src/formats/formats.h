// The registered file types and the byte patterns that recognise them, one
// line each. A line
//
//   ZUV_FORMAT(wav)
//
// names a type whose handler getter is kwo_wav_format_fn; the registry lists
// the types in this order. A line
//
//   ZUV_MAGIC("flac", 0, "fLaC")
//   ZUV_MAGIC2("wav", 8, "WAVE", 0, "RIFF")
//
// says that a file holding those bytes at those offsets (both runs, for the
// second form) is of that type. The patterns are tried in the order given, so
// longer and more particular ones come first; a type may have several and a
// pattern may name a type this build has no handler for, which then makes a
// clear failure instead of a wrong guess.
//
// This file has no include guard on purpose: it is included with the macros
// defined to expand each line into whatever the includer needs; a macro left
// undefined expands its lines to nothing.
#ifndef ZUV_FORMAT
#define ZUV_FORMAT(name)
#define ZUV_FORMATS_UNDEF_FORMAT
#endif
#ifndef ZUV_MAGIC
#define ZUV_MAGIC(type, offset, bytes)
#define ZUV_FORMATS_UNDEF_MAGIC
#endif
#ifndef ZUV_MAGIC2
#define ZUV_MAGIC2(type, offset, bytes, offset2, bytes2)
#define ZUV_FORMATS_UNDEF_MAGIC2
#endif

ZUV_FORMAT(aifc)
ZUV_FORMAT(aiff)
ZUV_FORMAT(al)
ZUV_FORMAT(au)
ZUV_FORMAT(avr)
ZUV_FORMAT(cdr)
ZUV_FORMAT(cvsd)
ZUV_FORMAT(cvu)
ZUV_FORMAT(dat)
ZUV_FORMAT(dff)
ZUV_FORMAT(dsf)
ZUV_FORMAT(dvms)
ZUV_FORMAT(f4)
ZUV_FORMAT(f8)
ZUV_FORMAT(gsrt)
ZUV_FORMAT(hcom)
ZUV_FORMAT(htk)
ZUV_FORMAT(ima)
ZUV_FORMAT(la)
ZUV_FORMAT(lu)
ZUV_FORMAT(maud)
ZUV_FORMAT(nul)
ZUV_FORMAT(prc)
ZUV_FORMAT(raw)
ZUV_FORMAT(s1)
ZUV_FORMAT(s2)
ZUV_FORMAT(s3)
ZUV_FORMAT(s4)
ZUV_FORMAT(sf)
ZUV_FORMAT(sln)
ZUV_FORMAT(smp)
ZUV_FORMAT(sounder)
ZUV_FORMAT(soundtool)
ZUV_FORMAT(zuv)
ZUV_FORMAT(sphere)
ZUV_FORMAT(svx)
ZUV_FORMAT(txw)
ZUV_FORMAT(u1)
ZUV_FORMAT(u2)
ZUV_FORMAT(u3)
ZUV_FORMAT(u4)
ZUV_FORMAT(ul)
ZUV_FORMAT(voc)
ZUV_FORMAT(vox)
ZUV_FORMAT(wav)
ZUV_FORMAT(wve)
ZUV_FORMAT(xa)
ZUV_FORMAT(amr_nb)
ZUV_FORMAT(amr_wb)
ZUV_FORMAT(ao)
ZUV_FORMAT(flac)
ZUV_FORMAT(gsm)
ZUV_FORMAT(lpc10)
ZUV_FORMAT(mp3)
ZUV_FORMAT(oss)
ZUV_FORMAT(sndfile)
ZUV_FORMAT(caf)
ZUV_FORMAT(fap)
ZUV_FORMAT(mat4)
ZUV_FORMAT(mat5)
ZUV_FORMAT(paf)
ZUV_FORMAT(pvf)
ZUV_FORMAT(sd2)
ZUV_FORMAT(w64)
ZUV_FORMAT(xi)
ZUV_FORMAT(vorbis)
ZUV_FORMAT(opus)
ZUV_FORMAT(wavpack)
ZUV_FORMAT(alsa)
ZUV_FORMAT(pulseaudio)

ZUV_MAGIC("voc", 0, "Creative Voice File\x1a")
ZUV_MAGIC("smp", 0, "SOUND SAMPLE DATA")
ZUV_MAGIC("wve", 0, "ALawSoundFile**")
ZUV_MAGIC("gsrt", 16, "ring.bin\0")
ZUV_MAGIC("amr-wb", 0, "#!AMR-WB\n")
ZUV_MAGIC("prc", 0, "\x37\x00\x00\x10\x6d\x00\x00\x10")
ZUV_MAGIC("sph", 0, "NIST_1A")
ZUV_MAGIC("amr-nb", 0, "#!AMR\n")
ZUV_MAGIC("txw", 0, "LM8953")
ZUV_MAGIC("sndt", 0, "SOUND\x1a")
ZUV_MAGIC2("vorbis", 29, "vorbis", 0, "OggS")
ZUV_MAGIC2("opus", 28, "OpusHead", 0, "OggS")
ZUV_MAGIC2("speex", 28, "Speex\0", 0, "OggS")
ZUV_MAGIC2("hcom", 128, "HCOM", 65, "FSSD")
ZUV_MAGIC2("wav", 8, "WAVE", 0, "RIFF")
ZUV_MAGIC2("wav", 8, "WAVE", 0, "RIFX")
ZUV_MAGIC2("wav", 8, "WAVE", 0, "RF64")
ZUV_MAGIC2("aiff", 8, "AIFF", 0, "FORM")
ZUV_MAGIC2("aifc", 8, "AIFC", 0, "FORM")
ZUV_MAGIC2("8svx", 8, "8SVX", 0, "FORM")
ZUV_MAGIC2("maud", 8, "MAUD", 0, "FORM")
ZUV_MAGIC("xa", 0, "XA\0\0")
ZUV_MAGIC("xa", 0, "XAI\0")
ZUV_MAGIC("xa", 0, "XAJ\0")
ZUV_MAGIC("au", 0, ".snd")
ZUV_MAGIC("au", 0, "dns.")
ZUV_MAGIC("au", 0, "\0ds.")
ZUV_MAGIC("au", 0, ".sd\0")
ZUV_MAGIC("flac", 0, "fLaC")
ZUV_MAGIC("avr", 0, "2BIT")
ZUV_MAGIC("caf", 0, "caff")
ZUV_MAGIC("wv", 0, "wvpk")
ZUV_MAGIC("paf", 0, " paf")
ZUV_MAGIC("sf", 0, "\x64\xa3\x01\x00")
ZUV_MAGIC("sf", 0, "\x00\x01\xa3\x64")
ZUV_MAGIC("sf", 0, "\x64\xa3\x02\x00")
ZUV_MAGIC("sf", 0, "\x00\x02\xa3\x64")
ZUV_MAGIC("sf", 0, "\x64\xa3\x03\x00")
ZUV_MAGIC("sf", 0, "\x00\x03\xa3\x64")
ZUV_MAGIC("sf", 0, "\x64\xa3\x04\x00")
ZUV_MAGIC("zuv", 0, ".ZuV")
ZUV_MAGIC("zuv", 0, "VuZ.")

#ifdef ZUV_FORMATS_UNDEF_FORMAT
#undef ZUV_FORMAT
#undef ZUV_FORMATS_UNDEF_FORMAT
#endif
#ifdef ZUV_FORMATS_UNDEF_MAGIC
#undef ZUV_MAGIC
#undef ZUV_FORMATS_UNDEF_MAGIC
#endif
#ifdef ZUV_FORMATS_UNDEF_MAGIC2
#undef ZUV_MAGIC2
#undef ZUV_FORMATS_UNDEF_MAGIC2
#endif
