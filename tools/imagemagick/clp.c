/* ImageMagick 6 coder module for clipboard files: `identify x.clp` lists
   every picture entry (bitmap or text) as a frame of its true size,
   `convert x.clp[4] ...` takes directory entry 4, and `clp:-` reads standard
   input and writes standard output, as every coder's blobs do. The kernel's
   host layer reads and writes the file (clpplugin.h); this reads nothing of
   it itself. Writing: 24 bits, or -define clp:bpp=1|4|8|24 and
   -define clp:rle=true (8 bits), as clptool encode --bpp N --rle. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <magick/MagickCore.h>

#include "clpplugin.h"

/* The blob calls every coder makes: libMagickCore exports them, but Debian
   ships their header (blob-private.h) with none of its development files. */
typedef enum {
    /* These values cross into libMagickCore as plain integers, so their order has to be the
       library's own. */
    UndefinedBlobMode,
    ReadBlobMode,
    ReadBinaryBlobMode,
    WriteBlobMode,
    WriteBinaryBlobMode,
    AppendBlobMode,
    AppendBinaryBlobMode
} BlobMode;
/* Declared by hand, so the compiler cannot compare them with the library; a changed signature
   there would show only at run time. */
extern MagickBooleanType OpenBlob(const ImageInfo *, Image *, const BlobMode, ExceptionInfo *);
extern MagickBooleanType CloseBlob(Image *);
extern ssize_t ReadBlob(Image *, const size_t, unsigned char *);
extern ssize_t WriteBlob(Image *, const size_t, const unsigned char *);

/* ImageMagick calls this with the first bytes of a file to find its format. Fewer than 4 bytes
   count as no match. */
static MagickBooleanType IsCLP(const unsigned char *magick, const size_t length) {
    return clpPluginLooksLikeClipboard(magick, length) ? MagickTrue : MagickFalse;
}

/* The whole blob, into memory: a clipboard file's offsets are 32-bit. */
static unsigned char *ReadWholeBlob(Image *image, size_t *size) {
    /* Starts at 64 KiB and doubles when full. A stream's length is not known beforehand, so the
       size is whatever has arrived when ReadBlob returns nothing more. The caller frees the
       result; NULL means that memory ran out or the limit was reached. */
    size_t capacity = 1 << 16, used = 0;
    unsigned char *bytes = malloc(capacity);
    while (bytes) {
        if (used == capacity) {
            /* Tested only when the buffer is full, so this bounds the growth and not the exact
               size. clpPluginRemember does the exact comparison with CLP_PLUGIN_MAX_FILE. */
            if (capacity >= CLP_PLUGIN_MAX_FILE) {
                free(bytes);
                return NULL;
            }
            /* The old block stays valid when realloc fails, hence the separate pointer: it still
               has to be freed. */
            unsigned char *more = realloc(bytes, 2 * capacity);
            if (!more) {
                free(bytes);
                return NULL;
            }
            bytes = more;
            capacity *= 2;
        }
        const ssize_t n = ReadBlob(image, capacity - used, bytes + used);
        if (n <= 0) break;
        used += (size_t)n;
    }
    *size = used;
    return bytes;
}

/* Reports why and destroys the whole image list, then returns NULL so that a caller can return the
   result directly. A ClpPluginFile is not its business and has to be forgotten before the call,
   though why may be used, being the caller's own buffer. */
static Image *Refuse(Image *image, const ImageInfo *image_info, ExceptionInfo *exception, ExceptionType type,
                     const char *why) {
    (void)ThrowMagickException(exception, GetMagickModule(), type, why, "`%s'", image_info->filename);
    if (image) image = DestroyImageList(image);
    return NULL;
}

/* Reads the blob to its end, puts the bytes in a ClpPluginFile and loads the entries from that by
   name. The blob can thus be closed early and need not be seekable. image stays the head of the
   list while current moves along it, so destroying image on an error takes the frames already made
   with it. */
static Image *ReadCLPImage(const ImageInfo *image_info, ExceptionInfo *exception) {
    Image *image = AcquireImage(image_info);
    if (OpenBlob(image_info, image, ReadBinaryBlobMode, exception) == MagickFalse)
        return Refuse(image, image_info, exception, FileOpenError, "UnableToOpenFile");
    size_t size = 0;
    unsigned char *bytes = ReadWholeBlob(image, &size);
    (void)CloseBlob(image);
    if (!bytes) return Refuse(image, image_info, exception, ResourceLimitError, "file too large or out of memory");
    char why[512] = "";
    ClpPluginFile *file = clpPluginRemember(bytes, size, why, sizeof why);
    /* clpPluginRemember has written the bytes to a file of its own, so this copy can go at once,
       on success or failure. */
    free(bytes);
    if (!file) return Refuse(image, image_info, exception, ResourceLimitError, why);
    /* Belongs to file and is usable only until clpPluginForget. */
    const char *name = clpPluginFileName(file);
    int32_t entries[256];
    const int32_t found = clpPluginPictureEntries(name, entries, 256, why, sizeof why);
    if (found < 0) {
        clpPluginForget(file);
        return Refuse(image, image_info, exception, CorruptImageError, why);
    }
    /* x.clp[N] (and [N-M]) name directory entries; without, every picture. */
    const size_t first = image_info->scene, last = image_info->scene + image_info->number_scenes - 1;
    /* Without a [N] number_scenes is 0 and last has no meaning, so this flag guards the
       comparison. For x.clp[4] scene is 4 and number_scenes 1, which makes both first and last 4. */
    const int chosen = image_info->number_scenes != 0;
    Image *current = NULL;
    for (int32_t i = 0; i < found && i < 256; ++i) {
        const size_t entry = (size_t)entries[i];
        if (chosen && (entry < first || entry > last)) continue;
        /* The image acquired at the start becomes the first frame; only later entries append one.
           If no next frame could be made, the loop stops and the frames before it are returned. */
        if (current) {
            AcquireNextImage(image_info, current);
            if (GetNextImageInList(current) == NULL) break;
            current = SyncNextImageInList(current);
        } else {
            current = image;
        }
        /* The frame's number is the directory entry, so what identify prints can be put back in
           brackets: entries 0 and 3 are listed as 0 and 3, not 0 and 1. */
        current->scene = entry;
        /* Entries hold at most 8 bits a channel; identify says so. */
        current->depth = 8;
        ClpPluginPicture picture;
        /* Pinging wants the size only. clpPluginSize probes the entry without decoding it, and the
           frame is left without pixels. */
        if (image_info->ping) {
            int32_t w = 0, h = 0;
            if (!clpPluginSize(name, entries[i], &w, &h, why, sizeof why)) {
                clpPluginForget(file);
                return Refuse(image, image_info, exception, CorruptImageError, why);
            }
            current->columns = (size_t)w;
            current->rows = (size_t)h;
            continue;
        }
        if (!clpPluginLoad(name, entries[i], &picture, why, sizeof why)) {
            clpPluginForget(file);
            return Refuse(image, image_info, exception, CorruptImageError, why);
        }
        current->columns = (size_t)picture.width;
        current->rows = (size_t)picture.height;
        if (picture.xDpi > 0 && picture.yDpi > 0) {
            current->units = PixelsPerInchResolution;
            current->x_resolution = picture.xDpi;
            current->y_resolution = picture.yDpi;
        }
        /* The pixel cache has to have its final size before the import. "RGBP" reads the fourth
           byte as padding, so an opaque picture gets no alpha channel. ImportImagePixels takes
           rows without gaps, which holds because clpPluginLoad's stride is exactly 4 bytes a
           pixel. */
        if (SetImageExtent(current, current->columns, current->rows) == MagickFalse ||
            ImportImagePixels(current, 0, 0, current->columns, current->rows, picture.hasAlpha ? "RGBA" : "RGBP",
                              CharPixel, picture.rgba) == MagickFalse) {
            clpPluginFree(&picture);
            clpPluginForget(file);
            /* The reason sits in the frame's own exception, so it is copied to the caller's before
               the list is destroyed. */
            InheritException(exception, &current->exception);
            image = DestroyImageList(image);
            return NULL;
        }
        current->matte = picture.hasAlpha ? MagickTrue : MagickFalse;
        clpPluginFree(&picture);
    }
    clpPluginForget(file);
    /* current is still NULL when the number in brackets matched none of the picture entries. It
       may be an entry that is no picture, not just one past the end. */
    if (!current)
        return Refuse(image, image_info, exception, OptionError, "no picture entry of that number");
    return GetFirstImageInList(image);
}

/* Exports the image as RGBA, lets clpPluginSave write it to a scratch file and copies that into
   the blob. After the blob is open, failures are gathered in ok so that the clean-up at the end
   runs for them too. */
static MagickBooleanType WriteCLPImage(const ImageInfo *image_info, Image *image) {
    const char *value = GetImageOption(image_info, "clp:bpp");
    /* atoi gives 0 for a value that is no number, and clpPluginSave then refuses 0 as a depth.
       RLE8 with a depth other than 8 is refused there as well. */
    const int bits = value ? atoi(value) : 24;
    value = GetImageOption(image_info, "clp:rle");
    const int rle = value && IsMagickTrue(value);
    if (OpenBlob(image_info, image, WriteBinaryBlobMode, &image->exception) == MagickFalse) return MagickFalse;
    (void)TransformImageColorspace(image, sRGBColorspace);
    const size_t stride = 4 * image->columns;
    /* The tests for zero come first because the last one divides by stride. Below 0x40000000
       columns, 4 * columns stays under 2^32. */
    unsigned char *rgba = image->columns && image->rows && image->columns < 0x40000000 &&
                                  image->rows <= (SIZE_MAX / stride)
                              ? malloc(stride * image->rows)
                              : NULL;
    if (!rgba) {
        (void)ThrowMagickException(&image->exception, GetMagickModule(), ResourceLimitError, "MemoryAllocationFailed",
                                   "`%s'", image->filename);
        (void)CloseBlob(image);
        return MagickFalse;
    }
    MagickBooleanType ok = ExportImagePixels(image, 0, 0, image->columns, image->rows, "RGBA", CharPixel, rgba,
                                             &image->exception);
    /* The kernel writes a file by name: a scratch file of ImageMagick's own,
       then copied into the blob (a pipe, standard output, memory). */
    char scratch[MaxTextExtent] = "";
    char why[512] = "";
    const int fd = ok ? AcquireUniqueFileResource(scratch) : -1;
    /* clpPluginSave opens the scratch file by its name, so the descriptor is not needed, just the
       file it reserved. */
    if (fd < 0) ok = MagickFalse;
    else close(fd);
    double xdpi = image->x_resolution, ydpi = image->y_resolution;
    /* An inch is 2.54 cm, so 40 pixels per centimetre become 101.6 per inch. When the unit is
       undefined the numbers say nothing about size; 0 makes clpPluginSave record no resolution. */
    if (image->units == PixelsPerCentimeterResolution) {
        xdpi *= 2.54;
        ydpi *= 2.54;
    } else if (image->units != PixelsPerInchResolution) {
        xdpi = ydpi = 0;
    }
    if (ok && !clpPluginSave(scratch, (int32_t)image->columns, (int32_t)image->rows, rgba, (int32_t)stride, bits,
                             rle, xdpi, ydpi, why, sizeof why)) {
        (void)ThrowMagickException(&image->exception, GetMagickModule(), CoderError, why, "`%s'", image->filename);
        ok = MagickFalse;
    }
    free(rgba);
    if (ok) {
        FILE *in = fopen(scratch, "rb");
        unsigned char buffer[65536];
        size_t n;
        ok = in ? MagickTrue : MagickFalse;
        /* Copies in pieces of 64 KiB. A short write clears ok, which ends the loop and is returned
           to the caller. */
        while (ok && in && (n = fread(buffer, 1, sizeof buffer, in)) > 0)
            if (WriteBlob(image, n, buffer) != (ssize_t)n) ok = MagickFalse;
        if (in) fclose(in);
    }
    /* scratch is empty if no file was asked for, as after a failed export of the pixels. Otherwise
       this deletes the file. */
    if (*scratch) (void)RelinquishUniqueFileResource(scratch);
    (void)CloseBlob(image);
    return ok;
}

/* ImageMagick derives this name from the module's, as it does UnregisterCLPImage. The strings are
   copied with ConstantString because the registry later frees them. */
ModuleExport size_t RegisterCLPImage(void) {
    MagickInfo *entry = SetMagickInfo("CLP");
    entry->decoder = (DecodeImageHandler *)ReadCLPImage;
    entry->encoder = (EncodeImageHandler *)WriteCLPImage;
    entry->magick = (IsImageFormatHandler *)IsCLP;
    /* No adjoining: a file holds one image, so a list is written as several files, each through
       its own WriteCLPImage call. */
    entry->adjoin = MagickFalse;
    entry->seekable_stream = MagickFalse;
    entry->description = ConstantString("Windows clipboard file");
    entry->mime_type = ConstantString("image/x-win-clipboard");
    entry->module = ConstantString("CLP");
    (void)RegisterMagickInfo(entry);
    return MagickImageCoderSignature;
}

ModuleExport void UnregisterCLPImage(void) { (void)UnregisterMagickInfo("CLP"); }
