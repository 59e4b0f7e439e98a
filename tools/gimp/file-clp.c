/* GIMP 2.10 file plug-in for clipboard files. File > Open makes every
   picture entry (bitmap or text) a layer, in directory order from the top,
   each named after its directory entry; File > Export As writes the image
   as clptool encode does, at 1, 4, 8 (RLE8-compressed or not) or 24 bits:
   asked in a dialog, remembered for the next export of the session (and
   for "with last values"); a script's arguments are used as they are. The
   kernel's host layer reads and writes the file (clpplugin.h); this reads
   nothing of it itself. */
#include <string.h>

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include "clpplugin.h"

#define LOAD_PROC "file-clp-load"
/* Serves as the procedure's name and also as the key for gimp_set_data and gimp_get_data, so a
   change here also loses track of choices stored under the old name. */
#define SAVE_PROC "file-clp-save"
#define PLUG_IN_BINARY "file-clp"

/* An export's choices, kept under SAVE_PROC's name between exports. */
typedef struct {
    /* One of 1, 4, 8 or 24 when it comes from the dialog. A script's value is not checked here but
       by clpPluginSave, which refuses others. */
    gint32 bits;
    /* The state of the tick box, kept even while bits is not 8; run works out from both whether to
       compress. */
    gint32 rle;
} SaveChoices;

static void query(void);
static void run(const gchar *name, gint nparams, const GimpParam *param, gint *nreturn_vals, GimpParam **return_vals);

/* MAIN() refers to this variable by its name. The two NULLs are the optional init and quit
   procedures. */
const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

static void query(void) {
    static const GimpParamDef load_args[] = {
        {GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_STRING, "filename", "The name of the file to load"},
        {GIMP_PDB_STRING, "raw-filename", "The name entered"},
    };
    static const GimpParamDef load_return[] = {{GIMP_PDB_IMAGE, "image", "Output image"}};
    /* The order of this table is the order of param[] in run: filename is param[3], bpp param[5]
       and rle param[6]. Moving a row means changing those indexes too. */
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
    /* A file handler attaches to a procedure that already exists, so each registration follows its
       gimp_install_procedure call. */
    gimp_register_file_handler_mime(LOAD_PROC, "image/x-win-clipboard");
    /* \303 is octal for the byte C3. GIMP matches just the two magic bytes at offset 0. */
    gimp_register_magic_load_handler(LOAD_PROC, "clp", "", "0,string,P\303");
    gimp_install_procedure(SAVE_PROC, "Exports Windows clipboard files",
                           "Writes the drawable as a clipboard file, as clptool encode does. Interactively "
                           "the visible layers, at the depth a dialog asks (the last export's choices first); "
                           "with last values, those choices; from a script, bpp and rle as given.",
                           "clp", "clp",
                           "2027", "Windows clipboard file", "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN,
                           G_N_ELEMENTS(save_args), 0, save_args, NULL);
    gimp_register_file_handler_mime(SAVE_PROC, "image/x-win-clipboard");
    gimp_register_save_handler(SAVE_PROC, "clp", "");
}

/* Builds an image from the file's picture entries and returns its ID, or -1 with error set. The
   image is made only when the first picture has loaded, so a failure before that has nothing to
   clean up. Each later picture adds a layer and may enlarge the canvas. */
static gint32 load_image(const gchar *filename, GError **error) {
    char why[512] = "";
    gint32 entries[256];
    /* On success at least one entry has been found: clpPluginPictureEntries reports a file without
       pictures as -1 with a reason. The loop therefore runs at least once and image is set when it
       ends normally. */
    const gint32 found = clpPluginPictureEntries(filename, entries, 256, why, sizeof why);
    if (found < 0) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: %s", gimp_filename_to_utf8(filename), why);
        return -1;
    }
    const gint32 count = MIN(found, 256);
    /* -1 stands for no image yet, and the loop tests it both to decide whether a load error is
       fatal and to create the image once. */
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
        /* The first picture alone decides the starting canvas and the resolution; the resolutions
           of later entries are not used. */
        if (image == -1) {
            width = picture.width;
            height = picture.height;
            image = gimp_image_new(width, height, GIMP_RGB);
            gimp_image_set_filename(image, filename);
            if (picture.xDpi > 0 && picture.yDpi > 0) gimp_image_set_resolution(image, picture.xDpi, picture.yDpi);
        }
        /* picture.entry is the position in the file's directory, not the layer's: pictures at
           entries 0 and 3 give layers "Entry 0" and "Entry 3". */
        gchar *name = g_strdup_printf("Entry %d", picture.entry);
        const gint32 layer = gimp_layer_new(image, name, picture.width, picture.height, GIMP_RGBA_IMAGE, 100,
                                            GIMP_LAYER_MODE_NORMAL);
        g_free(name);
        /* Directory order from the top: the first picture, what viewers
           show, is the top layer. */
        gimp_image_insert_layer(image, layer, -1, i);
        /* The layer's pixels go through GEGL, which converts from the 8-bit gamma-encoded RGBA
           named here. The format has to agree with the byte order clpPluginLoad writes.
           Unreferencing the buffer also flushes it to GIMP, so that comes before further use of
           the layer. */
        GeglBuffer *buffer = gimp_drawable_get_buffer(layer);
        gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, picture.width, picture.height), 0, babl_format("R'G'B'A u8"),
                        picture.rgba, picture.stride);
        g_object_unref(buffer);
        clpPluginFree(&picture);
        /* Later entries may be larger than the first. */
        if (picture.width > width || picture.height > height) {
            /* Each side grows separately: 100 x 50 followed by 80 x 90 gives 100 x 90. The offsets
               of 0 keep the existing layers at the top left corner. The picture's width and height
               may still be read here because clpPluginFree releases only the pixels. */
            width = MAX(width, picture.width);
            height = MAX(height, picture.height);
            gimp_image_resize(image, width, height, 0, 0);
        }
    }
    return image;
}

/* Writes one drawable, whatever its type, by having GEGL turn it into 8-bit RGBA rows for
   clpPluginSave. The size is the drawable's own, while the resolution is read from image, so the
   two should belong together. The depth and RLE8 values pass through unchecked, since
   clpPluginSave tests them. */
static gboolean save_image(const gchar *filename, gint32 image, gint32 drawable, gint bits, gint rle,
                           GError **error) {
    const gint width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);
    const gsize stride = 4 * (gsize)width;
    /* g_try_malloc returns NULL where g_malloc would abort, so that a very large drawable ends in
       an error message instead of the plug-in's death. */
    guchar *rgba = g_try_malloc(stride * (gsize)height);
    if (!rgba) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "%s: out of memory", gimp_filename_to_utf8(filename));
        return FALSE;
    }
    GeglBuffer *buffer = gimp_drawable_get_buffer(drawable);
    gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, width, height), 1.0, babl_format("R'G'B'A u8"), rgba, stride,
                    GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    /* GIMP holds these in pixels per inch, the unit clpPluginSave takes. */
    gdouble xres = 0, yres = 0;
    gimp_image_get_resolution(image, &xres, &yres);
    char why[512] = "";
    const int ok = clpPluginSave(filename, width, height, rgba, (int32_t)stride, bits, rle, xres, yres, why,
                                 sizeof why);
    g_free(rgba);
    if (!ok) g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: %s", gimp_filename_to_utf8(filename), why);
    return ok != 0;
}

/* One click on a radio button sends "toggled" twice, for the button switched off and the one
   switched on. Only the active one counts; its "gimp-item-data" is the depth that
   gimp_int_radio_group_new stored with it. */
static void update_rle(GtkWidget *button, GtkWidget *rle) {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
        gtk_widget_set_sensitive(rle, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "gimp-item-data")) == 8);
}

/* The choices of clptool encode's --bpp and --rle; FALSE when cancelled. */
static gboolean save_dialog(SaveChoices *choices) {
    /* GTK has to be initialised before the first widget is made. Only an interactive export gets
       here, so loading and scripts need no display for it. */
    gimp_ui_init(PLUG_IN_BINARY, FALSE);
    GtkWidget *dialog = gimp_export_dialog_new("Windows clipboard file", PLUG_IN_BINARY, SAVE_PROC);
    GtkWidget *box = gimp_export_dialog_get_content_area(dialog);
    GtkWidget *one, *four, *eight, *true_colour;
    /* gimp_radio_button_update writes the chosen depth straight into choices->bits at each click.
       The struct therefore changes even when the user then cancels, and it is up to run not to
       store it in that case. */
    GtkWidget *depth = gimp_int_radio_group_new(TRUE, "Bits per pixel", G_CALLBACK(gimp_radio_button_update),
                                                &choices->bits, choices->bits, "_1: black and white", 1, &one,
                                                "_4: 16 colours", 4, &four, "_8: 256 colours", 8, &eight,
                                                "_24: true colour", 24, &true_colour, NULL);
    gtk_container_set_border_width(GTK_CONTAINER(depth), 12);
    gtk_box_pack_start(GTK_BOX(box), depth, FALSE, FALSE, 0);
    GtkWidget *rle = gtk_check_button_new_with_mnemonic("_RLE8 compression (8 bits)");
    gtk_container_set_border_width(GTK_CONTAINER(rle), 12);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(rle), choices->rle != 0);
    g_signal_connect(rle, "toggled", G_CALLBACK(gimp_toggle_button_update), &choices->rle);
    /* Sets the starting state by hand, because update_rle runs only after a depth button has been
       toggled. */
    gtk_widget_set_sensitive(rle, choices->bits == 8);
    GtkWidget *buttons[] = {one, four, eight, true_colour};
    for (gsize i = 0; i < G_N_ELEMENTS(buttons); ++i)
        g_signal_connect(buttons[i], "toggled", G_CALLBACK(update_rle), rle);
    gtk_box_pack_start(GTK_BOX(box), rle, FALSE, FALSE, 0);
    gtk_widget_show_all(dialog);
    const gboolean ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
    /* choices is the caller's and outlives the widgets, so the answers remain after the dialog is
       gone. */
    gtk_widget_destroy(dialog);
    return ok;
}

/* Handles both procedures, told apart by name. Too few arguments or an unknown name ends in a
   calling error. values[0] carries the status, and values[1] is either the loaded image or an
   error text. */
static void run(const gchar *name, gint nparams, const GimpParam *param, gint *nreturn_vals,
                GimpParam **return_vals) {
    /* Static because libgimp reads the values after this function has returned. */
    static GimpParam values[2];
    GError *error = NULL;
    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    /* Needed before load_image or save_image touches a GEGL buffer. */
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
        /* The last export's choices, else 24 bits as GIMP holds the image. */
        SaveChoices choices = {24, 0};
        if (mode == GIMP_RUN_NONINTERACTIVE) {
            /* A script may leave out the last two arguments, and a depth of 0 also means 24. A
               pair that does not fit, such as 4 bits with RLE8, goes on unchanged and is refused
               by clpPluginSave. */
            choices.bits = nparams >= 6 ? param[5].data.d_int32 : 24;
            choices.rle = nparams >= 7 ? param[6].data.d_int32 : 0;
            if (choices.bits == 0) choices.bits = 24;
        } else if (gimp_get_data_size(SAVE_PROC) == sizeof choices) {
            gimp_get_data(SAVE_PROC, &choices);
        }
        if (mode == GIMP_RUN_INTERACTIVE && !save_dialog(&choices)) status = GIMP_PDB_CANCEL;
        /* The dialog keeps RLE8 ticked at other depths, for when 8 comes back. */
        const gint rle = mode == GIMP_RUN_NONINTERACTIVE ? choices.rle : choices.rle && choices.bits == 8;
        /* Interactively, what the image shows: its visible layers merged
           on a copy; a script names the drawable itself. */
        gint32 copy = -1;
        if (status == GIMP_PDB_SUCCESS && mode != GIMP_RUN_NONINTERACTIVE) {
            /* Merging would flatten the user's own layers, hence the duplicate. The merged layer
               belongs to the copy, so image is switched as well and save_image takes the
               resolution from there. */
            copy = gimp_image_duplicate(image);
            drawable = gimp_image_merge_visible_layers(copy, GIMP_CLIP_TO_IMAGE);
            image = copy;
        }
        if (status == GIMP_PDB_SUCCESS) {
            /* Choices are stored only after a successful export, and with the tick box as the user
               left it, not the reduced rle value. */
            if (save_image(param[3].data.d_string, image, drawable, choices.bits, rle, &error))
                gimp_set_data(SAVE_PROC, &choices, sizeof choices);
            else
                status = GIMP_PDB_EXECUTION_ERROR;
        }
        /* Deleting the copy also deletes the merged drawable, so it waits until save_image has
           finished, whether that succeeded or not. */
        if (copy != -1) gimp_image_delete(copy);
    } else {
        status = GIMP_PDB_CALLING_ERROR;
    }
    /* A cancelled dialog or a calling error sets no error, and then the status goes back alone.
       The message must stay allocated until libgimp has sent it, which is why error is not freed
       here. */
    if (status != GIMP_PDB_SUCCESS && error) {
        *nreturn_vals = 2;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = error->message;
    }
    values[0].data.d_status = status;
}
