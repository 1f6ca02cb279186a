/* A C99 program using the installed library through its C interface:
   converts a document whole and split at every position, in place and into
   another buffer, and compares each result with the expected one.
   Usage: consumer-c DOCUMENT EXPECTED */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tagcase/tagcase.h>

/* Reads the whole file at `path` into a new buffer; sets `size`. */
static char* read_file(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    char* text = NULL;
    long length;
    if (file == NULL) {
        return NULL;
    }
    /* The length comes from the offset at the end, so the file must be rewound before reading. An
       empty file fails the test here and returns NULL with `size` untouched, just like one that
       cannot be opened. */
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) > 0 && fseek(file, 0, SEEK_SET) == 0) {
        text = malloc((size_t)length);
        if (text != NULL && fread(text, 1, (size_t)length, file) != (size_t)length) {
            free(text);
            text = NULL;
        }
        *size = (size_t)length;
    }
    fclose(file);
    return text;
}

int main(int argc, char** argv) {
    size_t size = 0;
    size_t expected_size = 0;
    char* document;
    char* expected;
    char* output;
    size_t cut;
    int failures = 0;
    if (argc != 3) {
        fputs("usage: consumer-c DOCUMENT EXPECTED\n", stderr);
        return 2;
    }
    document = read_file(argv[1], &size);
    expected = read_file(argv[2], &expected_size);
    /* The extra byte keeps the request above zero when the document failed to load, since
       malloc(0) may itself return NULL. */
    output = malloc(size + 1);
    if (document == NULL || expected == NULL || output == NULL || size != expected_size) {
        fputs("consumer-c: the document or the expected result is missing\n", stderr);
        return 2;
    }
    /* Both ends are included, so one piece is empty at the first and last cut: a size of 3 gives
       0+3, 1+2, 2+1 and 3+0. */
    for (cut = 0; cut <= size; ++cut) {
        /* Each cut starts from fresh states. A state carries the open tag or quote from the first
           piece into the second, so both calls must share it, in document order. */
        tagcase_state in_place = TAGCASE_STATE_INIT;
        tagcase_state copying = TAGCASE_STATE_INIT;
        memcpy(output, document, size);
        tagcase_convert(&in_place, output, cut);
        tagcase_convert(&in_place, output + cut, size - cut);
        /* The buffers have no terminator, hence memcmp with the size. */
        if (memcmp(output, expected, size) != 0) {
            fprintf(stderr, "consumer-c: wrong result in place, cut at %lu\n", (unsigned long)cut);
            ++failures;
        }
        /* Wipes the correct bytes left by the in-place pass, which would otherwise hide a copy
           that wrote nothing. */
        memset(output, 0, size);
        tagcase_convert_copy(&copying, document, output, cut);
        tagcase_convert_copy(&copying, document + cut, output + cut, size - cut);
        if (memcmp(output, expected, size) != 0) {
            fprintf(stderr, "consumer-c: wrong result between buffers, cut at %lu\n", (unsigned long)cut);
            ++failures;
        }
    }
    /* Any non-zero flag is set, as a marshaller or uninitialised memory may
       leave it; the functions store 1. */
    {
        char text[] = "abc<def>ghi abc<def>ghi abc<def>ghi abc<def>ghi abc<def>ghi abc<def>ghi";
        const char* raised = "ABC<DEF>ghi abc<DEF>ghi abc<DEF>ghi abc<DEF>ghi abc<DEF>ghi abc<DEF>ghi";
        tagcase_state odd;
        odd.in_tag = 2;
        odd.in_quote = 0;
        /* Starting inside a tag, the leading abc is raised until the first > closes it; later abc
           and ghi are text and stay lowercase. The last tag is closed, so both flags end at 0. */
        tagcase_convert(&odd, text, strlen(text));
        if (strcmp(text, raised) != 0 || odd.in_tag != 0 || odd.in_quote != 0) {
            fprintf(stderr, "consumer-c: from in_tag 2: %s, state {%d, %d}\n", text, odd.in_tag, odd.in_quote);
            ++failures;
        }
        /* 0xfe, like 2 above, has its lowest bit clear, so testing that bit alone would miss it.
           The empty call must still store both flags back as 1. */
        odd.in_tag = 0xfe;
        odd.in_quote = 0xfe;
        tagcase_convert(&odd, NULL, 0);
        if (odd.in_tag != 1 || odd.in_quote != 1) {
            fprintf(stderr, "consumer-c: state {0xfe, 0xfe} became {%d, %d}\n", odd.in_tag, odd.in_quote);
            ++failures;
        }
        tagcase_reset(&odd);
        if (odd.in_tag != 0 || odd.in_quote != 0) {
            fputs("consumer-c: tagcase_reset left a flag set\n", stderr);
            ++failures;
        }
    }
    /* The macro is fixed when this program is compiled, while the function answers from the linked
       library, so a mismatched pair shows up here. */
    if (tagcase_version_number() != TAGCASE_VERSION_NUMBER) {
        fprintf(stderr, "consumer-c: headers of %ld, library of %ld\n", TAGCASE_VERSION_NUMBER,
                tagcase_version_number());
        ++failures;
    }
    if (strcmp(tagcase_version(), TAGCASE_VERSION_STRING) != 0) {
        fprintf(stderr, "consumer-c: headers of %s, library of %s\n", TAGCASE_VERSION_STRING,
                tagcase_version());
        ++failures;
    }
    printf("C consumer: tagcase %s, kernel %s, %d failures\n", tagcase_version(), tagcase_kernel_name(),
           failures);
    free(document);
    free(expected);
    free(output);
    return failures == 0 ? 0 : 1;
}
