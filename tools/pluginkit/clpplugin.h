/* What every plug-in for another program (gdk-pixbuf, GIMP, Qt) asks of a
   clipboard file, in C: the kernel's embedding API (zkembed.h) does the
   reading and writing; this only finds the filter module, holds the limits
   clptool holds, and hands pictures over as RGBA rows.

   Pixels are 8-bit R, G, B, A, rows from the top, `stride` = 4 * width.
   Functions return 1 on success, 0 with the reason in `error` (NUL-terminated,
   cut to `errorSize`). Safe from several threads. */
#ifndef CLPPLUGIN_H
#define CLPPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ClpPluginPicture {
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t hasAlpha;       /* a 32-bit picture whose alpha bytes are used; else every A is 255 */
    int32_t bitsPerPixel;   /* as the entry stores it: 1, 4, 8, 16, 24 or 32 */
    int32_t entry;          /* the directory index it came from */
    double xDpi, yDpi;      /* 0 when the entry holds no resolution */
    uint8_t* rgba;          /* height * stride bytes; clpPluginFree gives them back */
} ClpPluginPicture;

/* A clipboard file in memory (a plug-in handed bytes rather than a name),
   as a name the kernel opens. Free with clpPluginForget. */
typedef struct ClpPluginFile ClpPluginFile;
ClpPluginFile* clpPluginRemember(const uint8_t* bytes, size_t size, char* error, int32_t errorSize);
const char* clpPluginFileName(const ClpPluginFile* file);
void clpPluginForget(ClpPluginFile* file);

/* The largest clipboard file a plug-in takes in memory: every offset and
   length in one is a signed 32-bit number. */
#define CLP_PLUGIN_MAX_FILE ((size_t)1 << 31)

/* Whether the first bytes are a clipboard file's (the magic 0xC350 and a
   format count below 256, as the MIME type's magic says). */
int clpPluginLooksLikeClipboard(const uint8_t* bytes, size_t size);

/* The directory indexes of the entries that give a picture (bitmaps and
   text), in directory order: the first `capacity` of them into `entries`.
   Returns how many it wrote (for a `capacity` of 0, 1 where there is any
   picture; the entries past those are not probed: a file of thousands costs
   what the host takes), or -1 with the reason in `error`. */
int32_t clpPluginPictureEntries(const char* path, int32_t* entries, int32_t capacity, char* error,
                                int32_t errorSize);

/* Loads the first picture (entry < 0) or directory entry `entry`. A picture
   above clptool's pixel limit (CLPTOOL_MAX_PIXELS, else 178956970 pixels,
   narrow rows counted as 64 wide) is refused before anything is allocated
   for it. */
int clpPluginLoad(const char* path, int32_t entry, ClpPluginPicture* out, char* error, int32_t errorSize);
void clpPluginFree(ClpPluginPicture* picture);

/* Only the size of the first picture (entry < 0) or of entry `entry`, from
   the probe: nothing is loaded. */
int clpPluginSize(const char* path, int32_t entry, int32_t* width, int32_t* height, char* error,
                  int32_t errorSize);

/* Saves RGBA rows as a clipboard file at `bits` (1, 4, 8 or 24) as clptool
   encode does: alpha flattened onto white, RLE8 when `rle8` (8 bits only),
   the resolution in dots per inch (0 for none). */
int clpPluginSave(const char* path, int32_t width, int32_t height, const uint8_t* rgba, int32_t stride,
                  int32_t bits, int32_t rle8, double xDpi, double yDpi, char* error, int32_t errorSize);

#ifdef __cplusplus
}
#endif

#endif
