/* md4c (GitHub dialect) on one file: HTML to standard output, or with -n N the mean time of
 * N conversions on standard error. */
#include <md4c-html.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Loads a whole file and hands it to md4c, whose HTML arrives in pieces through a callback that
   appends them to one growing buffer. Without a positive repeat count it converts once and prints
   the result; otherwise it times the conversions alone, leaving file reading out, and prints the
   mean. */
struct buf {
    char* data;
    size_t size, cap;
};

static void put(const MD_CHAR* text, MD_SIZE size, void* userdata) {
    struct buf* b = userdata;
    if (b->size + size > b->cap) {
        /* Doubling the needed size keeps reallocations few: a first piece of 100 bytes gives a
           capacity of 200, and 150 more need 250, giving 500. */
        b->cap = (b->size + size) * 2;
        b->data = realloc(b->data, b->cap);
    }
    memcpy(b->data + b->size, text, size);
    b->size += size;
}

int main(int argc, char** argv) {
    int repeat = 0;
    const char* path = NULL;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-n") && i + 1 < argc)
            repeat = atoi(argv[++i]);
        else
            path = argv[i];
    }
    if (!path) {
        fprintf(stderr, "usage: md4c_driver [-n N] FILE\n");
        return 2;
    }
    FILE* f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* malloc(0) may return NULL, so an empty file still gets one byte. */
    char* text = malloc(n ? n : 1);
    if (fread(text, 1, n, f) != (size_t)n) {
        fclose(f);
        return 1;
    }
    fclose(f);
    struct buf out = {0};
    unsigned flags = MD_DIALECT_GITHUB;
    if (repeat <= 0) {
        md_html(text, (MD_SIZE)n, put, &out, flags, 0);
        fwrite(out.data, 1, out.size, stdout);
        return 0;
    }
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < repeat; ++i) {
        /* Only the length is reset. Later passes reuse the memory, and the final size is that of
           one conversion. */
        out.size = 0;
        md_html(text, (MD_SIZE)n, put, &out, flags, 0);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    /* The nanosecond difference may be negative, yet the sum holds: from 1.9 s to 2.1 s is 1000 -
       800 = 200 ms. */
    double ms = ((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6) / repeat;
    fprintf(stderr, "%.3f ms per conversion (%zu bytes out)\n", ms, out.size);
    return 0;
}
