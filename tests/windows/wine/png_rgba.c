/* Reads a PNG with the build machine's libpng and writes its pixels as RGBA
   bytes, rows from the top, for comparing PNGs that Windows wrote with what
   another decoder makes of the same picture. Prints "WIDTH HEIGHT". */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: png_rgba IN.png OUT.rgba\n");
        return 2;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        fprintf(stderr, "png_rgba: %s: %s\n", argv[1], image.message);
        return 1;
    }
    image.format = PNG_FORMAT_RGBA;
    size_t size = PNG_IMAGE_SIZE(image);
    png_bytep pixels = malloc(size ? size : 1);
    if (!pixels || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
        fprintf(stderr, "png_rgba: %s: %s\n", argv[1], pixels ? image.message : "out of memory");
        free(pixels);
        return 1;
    }
    FILE* out = fopen(argv[2], "wb");
    if (!out || fwrite(pixels, 1, size, out) != size || fclose(out) != 0) {
        fprintf(stderr, "png_rgba: %s: cannot write\n", argv[2]);
        free(pixels);
        return 1;
    }
    printf("%u %u\n", image.width, image.height);
    free(pixels);
    return 0;
}
