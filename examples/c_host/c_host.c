/* A C host of the module, through the header's C view, built with
 * pkg-config:
 *   cc examples/c_host/c_host.c $(pkg-config --cflags --libs h265dec) -o c_host
 *   ./c_host in.hevc out.yuv
 * It hands the module one access unit of an Annex B stream per Decode; with
 * key 270 on, a unit that carries parameter sets runs the header phase
 * whatever its tag, so the tags just count. It drains at the end and writes
 * every picture as raw I420. */
#include <h265dec/vcodec.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void OnFrame(void* user, uint8_t* frame, int32_t frameSize, uint32_t frameTag, float unused) {
    fwrite(frame, 1, (size_t)frameSize, (FILE*)user);
    (void)frameTag;
    (void)unused;
}

/* The length of the access unit at the start of data: it ends where, after
 * its slices, an access unit delimiter, a parameter set, a prefix SEI or the
 * first slice of the next picture begins. */
static size_t UnitLength(const uint8_t* data, size_t size) {
    int slices = 0;
    size_t i;
    for (i = 0; i + 5 < size; ++i) {
        unsigned type;
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        type = (data[i + 3] >> 1) & 0x3F;
        if (slices && ((type < 32 && (data[i + 5] & 0x80)) || (type >= 32 && type <= 35) ||
                       type == 39))
            return i > 0 && data[i - 1] == 0 ? i - 1 : i;
        slices = slices || type < 32;
        i += 2;
    }
    return size;
}

int main(int argc, char** argv) {
    FILE* in;
    FILE* out;
    uint8_t* stream;
    long size;
    size_t at = 0;
    uint32_t tag = 1;
    int32_t on = 1;
    int32_t drainTag;
    VCodec* codec = NULL;
    OpenSettings settings;

    if (argc != 3) {
        fprintf(stderr, "usage: %s IN.hevc OUT.yuv\n", argv[0]);
        return 2;
    }
    in = fopen(argv[1], "rb");
    out = fopen(argv[2], "wb");
    if (in == NULL || out == NULL || fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) <= 0) return 2;
    stream = malloc((size_t)size);
    rewind(in);
    if (stream == NULL || fread(stream, 1, (size_t)size, in) != (size_t)size) return 2;
    fclose(in);

    memset(&settings, 0, sizeof settings);
    if (create(&codec) == NULL) return 1;
    (*codec)->SetFrameCallback(codec, out, OnFrame, 0);
    (*codec)->Control(codec, H265DEC_KEY_AUTO_HEADER_PHASE, &on, 0);
    settings.coreCount = 4;
    (*codec)->Open(codec, settings);
    while (at < (size_t)size) {
        const size_t length = UnitLength(stream + at, (size_t)size - at);
        (*codec)->Decode(codec, stream + at, (int32_t)length, tag++, 0);
        at += length;
    }
    drainTag = (int32_t)tag;
    (*codec)->Control(codec, H265DEC_KEY_DRAIN, &drainTag, 0);
    (*codec)->Close(codec);
    release(codec);

    free(stream);
    return fclose(out) == 0 ? 0 : 2;
}
