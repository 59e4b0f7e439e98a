/* gdk-pixbuf loader for clipboard files: GTK programs, image viewers, the
   file chooser's preview and gdk-pixbuf-thumbnailer open .clp through it.
   The bytes gdk-pixbuf hands over are gathered, then read by the kernel's
   host layer (clpplugin.h); this reads nothing of the file itself. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <stdlib.h>
#include <string.h>

#include "clpplugin.h"

/* The state of one load, from clp_begin_load to clp_stop_load. The callbacks and user_data are
   gdk-pixbuf's and are only called or handed back; bytes is owned here and grows with each
   clp_load_increment call. */
typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    GByteArray *bytes;
} ClpContext;

/* Looks at no data and has no failure to report: g_new0 aborts the process when memory runs out
   instead of returning NULL. The context returned here comes back as data in the other two calls
   and is freed in clp_stop_load. */
static gpointer clp_begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                               GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    (void)error;
    ClpContext *context = g_new0(ClpContext, 1);
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    context->user_data = user_data;
    context->bytes = g_byte_array_new();
    return context;
}

static gboolean clp_load_increment(gpointer data, const guchar *buf, guint size, GError **error) {
    ClpContext *context = data;
    /* Widened before the addition, so that with a 64-bit gsize the sum of two guint values cannot
       wrap round and pass the test. */
    if ((gsize)context->bytes->len + size > CLP_PLUGIN_MAX_FILE) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "file too large for a clipboard file");
        return FALSE;
    }
    g_byte_array_append(context->bytes, buf, size);
    return TRUE;
}

/* The pixels come from malloc in clpPluginLoad, so they go back through free and not g_free. */
static void free_pixels(guchar *pixels, gpointer data) {
    (void)data;
    free(pixels);
}

/* Does all the decoding once the last byte has arrived. The bytes become a ClpPluginFile, whose
   name then serves as the path for the size and load calls; entry -1 asks for the picture of the
   file as a whole. After the file is made, each way out has to pass clpPluginForget. */
static gboolean finish(ClpContext *context, GError **error) {
    char why[512] = "";
    ClpPluginFile *file = clpPluginRemember(context->bytes->data, context->bytes->len, why, sizeof why);
    if (!file) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "%s", why);
        return FALSE;
    }
    gint width = 0, height = 0;
    if (!clpPluginSize(clpPluginFileName(file), -1, &width, &height, why, sizeof why)) {
        clpPluginForget(file);
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "%s", why);
        return FALSE;
    }
    /* The caller may only want the size, and says so with 0 x 0. */
    if (context->size_func) {
        /* Copies, because the callback may change them. Only a zero is acted on: another size it
           asks for is ignored and the picture goes out at its true size. */
        gint w = width, h = height;
        context->size_func(&w, &h, context->user_data);
        if (w == 0 || h == 0) {
            clpPluginForget(file);
            return TRUE;
        }
    }
    ClpPluginPicture picture;
    const int loaded = clpPluginLoad(clpPluginFileName(file), -1, &picture, why, sizeof why);
    /* The loaded pixels are a buffer of their own, so the file can go before the result is tested,
       and one call serves both outcomes. */
    clpPluginForget(file);
    if (!loaded) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "%s", why);
        return FALSE;
    }
    /* Opaque pictures as RGB, packed in place (each row lands at or before
       where it was read). */
    int rowstride = picture.stride;
    if (!picture.hasAlpha) {
        /* Three bytes a pixel, rounded up to a multiple of 4: width 5 gives 15 + 3 = 18, masked to
           16, where the RGBA row had 20. At width 1 both are 4, so a packed row is never longer
           than its source and the forward loop overwrites no pixel it has yet to read. */
        rowstride = (3 * picture.width + 3) & ~3;
        for (gint y = 0; y < picture.height; ++y) {
            const guchar *src = picture.rgba + (gsize)y * (gsize)picture.stride;
            guchar *dst = picture.rgba + (gsize)y * (gsize)rowstride;
            for (gint x = 0; x < picture.width; ++x) memmove(dst + 3 * x, src + 4 * x, 3);
        }
    }
    /* From here the pixbuf owns picture.rgba and releases it through free_pixels. Only when no
       pixbuf was made does clpPluginFree still apply. */
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(picture.rgba, GDK_COLORSPACE_RGB, picture.hasAlpha != 0, 8,
                                                 picture.width, picture.height, rowstride, free_pixels, NULL);
    if (!pixbuf) {
        clpPluginFree(&picture);
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
        return FALSE;
    }
    if (picture.xDpi > 0 && picture.yDpi > 0) {
        gchar x[32], y[32];
        /* Rounded to the nearest whole number: 3780 pixels per metre arrives as 96.012 and is
           stored as "96". */
        g_snprintf(x, sizeof x, "%d", (int)(picture.xDpi + 0.5));
        g_snprintf(y, sizeof y, "%d", (int)(picture.yDpi + 0.5));
        gdk_pixbuf_set_option(pixbuf, "x-dpi", x);
        gdk_pixbuf_set_option(pixbuf, "y-dpi", y);
    }
    /* Prepared comes before updated, since a gdk-pixbuf client first learns of the pixbuf there.
       One update covers the whole picture. */
    if (context->prepared_func) context->prepared_func(pixbuf, NULL, context->user_data);
    if (context->updated_func) context->updated_func(pixbuf, 0, 0, picture.width, picture.height, context->user_data);
    g_object_unref(pixbuf);
    return TRUE;
}

/* Frees the context whether or not finish succeeds, so data is dead after this call. */
static gboolean clp_stop_load(gpointer data, GError **error) {
    ClpContext *context = data;
    gboolean ok = finish(context, error);
    g_byte_array_unref(context->bytes);
    g_free(context);
    return ok;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->begin_load = clp_begin_load;
    module->stop_load = clp_stop_load;
    module->load_increment = clp_load_increment;
}

/* In the signature's mask a space means the byte must match, x that it is ignored and z that it
   must be zero, the same test as clpPluginLooksLikeClipboard makes. The tables are static because
   info keeps pointers to them after the return. */
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    /* The magic 50 C3 and a format count below 256, as the MIME type's. */
    static GdkPixbufModulePattern signature[] = {{"P\xc3xx", "  xz", 100}, {NULL, NULL, 0}};
    static gchar *mime_types[] = {"image/x-win-clipboard", NULL};
    static gchar *extensions[] = {"clp", NULL};
    info->name = "clp";
    info->signature = signature;
    info->description = "Windows clipboard file";
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "LGPL";
}
