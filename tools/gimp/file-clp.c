/* GIMP 2.10 file plug-in for clipboard files. File > Open makes every
   picture entry (bitmap or text) a layer, in directory order from the top,
   each named after its directory entry; File > Export As writes the image
   as clptool encode does, at 24 bits or, as the procedure's arguments say,
   1, 4 or 8 bits, RLE8-compressed at 8. The kernel's host layer reads and
   writes the file (clpplugin.h); this reads nothing of it itself. */
#include <string.h>

#include <libgimp/gimp.h>

#include "clpplugin.h"

#define LOAD_PROC "file-clp-load"
#define SAVE_PROC "file-clp-save"

static void query(void);
static void run(const gchar *name, gint nparams, const GimpParam *param, gint *nreturn_vals, GimpParam **return_vals);

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

static void query(void) {
    static const GimpParamDef load_args[] = {
        {GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_STRING, "filename", "The name of the file to load"},
        {GIMP_PDB_STRING, "raw-filename", "The name entered"},
    };
    static const GimpParamDef load_return[] = {{GIMP_PDB_IMAGE, "image", "Output image"}};
    static const GimpParamDef save_args[] = {
        {GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_IMAGE, "image", "Input image"},
        {GIMP_PDB_DRAWABLE, "drawable", "Drawable to export"},
        {GIMP_PDB_STRING, "filename", "The name of the file to export the image in"},
        {GIMP_PDB_STRING, "raw-filename", "The name entered"},
        {GIMP_PDB_INT32, "bpp", "Bits per pixel: 1, 4, 8 or 24 (0 for 24)"},
        {GIMP_PDB_INT32, "rle", "RLE8-compress (8 bits only): 0 or 1"},
    };
    gimp_install_procedure(LOAD_PROC, "Loads Windows clipboard files",
                           "Every bitmap and text entry of the file becomes a layer.", "clp", "clp", "2027",
                           "Windows clipboard file", NULL, GIMP_PLUGIN, G_N_ELEMENTS(load_args),
                           G_N_ELEMENTS(load_return), load_args, load_return);
    gimp_register_file_handler_mime(LOAD_PROC, "image/x-win-clipboard");
    gimp_register_magic_load_handler(LOAD_PROC, "clp", "", "0,string,P\303");
    gimp_install_procedure(SAVE_PROC, "Exports Windows clipboard files",
                           "Writes the drawable as a clipboard file, as clptool encode does.", "clp", "clp",
                           "2027", "Windows clipboard file", "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN,
                           G_N_ELEMENTS(save_args), 0, save_args, NULL);
    gimp_register_file_handler_mime(SAVE_PROC, "image/x-win-clipboard");
    gimp_register_save_handler(SAVE_PROC, "clp", "");
}

static gint32 load_image(const gchar *filename, GError **error) {
    char why[512] = "";
    gint32 entries[256];
    const gint32 found = clpPluginPictureEntries(filename, entries, 256, why, sizeof why);
    if (found < 0) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: %s", gimp_filename_to_utf8(filename), why);
        return -1;
    }
    const gint32 count = MIN(found, 256);
    gint32 image = -1;
    gint width = 0, height = 0;
    for (gint32 i = 0; i < count; ++i) {
        ClpPluginPicture picture;
        if (!clpPluginLoad(filename, entries[i], &picture, why, sizeof why)) {
            /* A damaged entry after a good one leaves the good ones open. */
            if (image != -1) {
                g_message("%s: entry %d: %s", gimp_filename_to_utf8(filename), entries[i], why);
                continue;
            }
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: %s", gimp_filename_to_utf8(filename), why);
            return -1;
        }
        if (image == -1) {
            width = picture.width;
            height = picture.height;
            image = gimp_image_new(width, height, GIMP_RGB);
            gimp_image_set_filename(image, filename);
            if (picture.xDpi > 0 && picture.yDpi > 0) gimp_image_set_resolution(image, picture.xDpi, picture.yDpi);
        }
        gchar *name = g_strdup_printf("Entry %d", picture.entry);
        const gint32 layer = gimp_layer_new(image, name, picture.width, picture.height, GIMP_RGBA_IMAGE, 100,
                                            GIMP_LAYER_MODE_NORMAL);
        g_free(name);
        /* Directory order from the top: the first picture, what viewers
           show, is the top layer. */
        gimp_image_insert_layer(image, layer, -1, i);
        GeglBuffer *buffer = gimp_drawable_get_buffer(layer);
        gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, picture.width, picture.height), 0, babl_format("R'G'B'A u8"),
                        picture.rgba, picture.stride);
        g_object_unref(buffer);
        clpPluginFree(&picture);
        /* Later entries may be larger than the first. */
        if (picture.width > width || picture.height > height) {
            width = MAX(width, picture.width);
            height = MAX(height, picture.height);
            gimp_image_resize(image, width, height, 0, 0);
        }
    }
    return image;
}

static gboolean save_image(const gchar *filename, gint32 image, gint32 drawable, gint bits, gint rle,
                           GError **error) {
    const gint width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);
    const gsize stride = 4 * (gsize)width;
    guchar *rgba = g_try_malloc(stride * (gsize)height);
    if (!rgba) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "%s: out of memory", gimp_filename_to_utf8(filename));
        return FALSE;
    }
    GeglBuffer *buffer = gimp_drawable_get_buffer(drawable);
    gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, width, height), 1.0, babl_format("R'G'B'A u8"), rgba, stride,
                    GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    gdouble xres = 0, yres = 0;
    gimp_image_get_resolution(image, &xres, &yres);
    char why[512] = "";
    const int ok = clpPluginSave(filename, width, height, rgba, (int32_t)stride, bits, rle, xres, yres, why,
                                 sizeof why);
    g_free(rgba);
    if (!ok) g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: %s", gimp_filename_to_utf8(filename), why);
    return ok != 0;
}

static void run(const gchar *name, gint nparams, const GimpParam *param, gint *nreturn_vals,
                GimpParam **return_vals) {
    static GimpParam values[2];
    GError *error = NULL;
    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    gegl_init(NULL, NULL);
    *nreturn_vals = 1;
    *return_vals = values;
    values[0].type = GIMP_PDB_STATUS;
    if (strcmp(name, LOAD_PROC) == 0 && nparams >= 2) {
        const gint32 image = load_image(param[1].data.d_string, &error);
        if (image != -1) {
            *nreturn_vals = 2;
            values[1].type = GIMP_PDB_IMAGE;
            values[1].data.d_image = image;
        } else {
            status = GIMP_PDB_EXECUTION_ERROR;
        }
    } else if (strcmp(name, SAVE_PROC) == 0 && nparams >= 5) {
        const GimpRunMode mode = param[0].data.d_int32;
        gint32 image = param[1].data.d_int32, drawable = param[2].data.d_int32;
        /* Interactive exports take clptool encode's default, 24 bits. */
        gint bits = mode == GIMP_RUN_NONINTERACTIVE && nparams >= 6 ? param[5].data.d_int32 : 24;
        gint rle = mode == GIMP_RUN_NONINTERACTIVE && nparams >= 7 ? param[6].data.d_int32 : 0;
        if (bits == 0) bits = 24;
        /* Interactively, what the image shows: its visible layers merged
           on a copy; a script names the drawable itself. */
        gint32 copy = -1;
        if (mode != GIMP_RUN_NONINTERACTIVE) {
            copy = gimp_image_duplicate(image);
            drawable = gimp_image_merge_visible_layers(copy, GIMP_CLIP_TO_IMAGE);
            image = copy;
        }
        if (!save_image(param[3].data.d_string, image, drawable, bits, rle, &error)) status = GIMP_PDB_EXECUTION_ERROR;
        if (copy != -1) gimp_image_delete(copy);
    } else {
        status = GIMP_PDB_CALLING_ERROR;
    }
    if (status != GIMP_PDB_SUCCESS && error) {
        *nreturn_vals = 2;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = error->message;
    }
    values[0].data.d_status = status;
}
