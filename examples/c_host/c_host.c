/* A C host of the module, through the header's C view, built with
 * pkg-config:
 *   cc examples/c_host/c_host.c $(pkg-config --cflags --libs h265dec) -o c_host
 *   ./c_host in.hevc out.yuv
 * With key 271 on, Decode takes the Annex B stream in pieces of any size and
 * finds its access units itself, so the host is a read loop; the tags just
 * count. It drains at the end (which decodes the last unit too) and writes
 * every picture as raw I420. */
#include <h265dec/vcodec.h>

#include <stdio.h>
#include <string.h>

static void OnFrame(void* user, uint8_t* frame, int32_t frameSize, uint32_t frameTag, float unused) {
    fwrite(frame, 1, (size_t)frameSize, (FILE*)user);
    (void)frameTag;
    (void)unused;
}

int main(int argc, char** argv) {
    static uint8_t chunk[65536];
    FILE* in;
    FILE* out;
    size_t n;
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
    if (in == NULL || out == NULL) return 2;

    memset(&settings, 0, sizeof settings);
    if (create(&codec) == NULL) return 1;
    (*codec)->SetFrameCallback(codec, out, OnFrame, 0);
    (*codec)->Control(codec, H265DEC_KEY_BYTE_STREAM, &on, 0);
    settings.coreCount = 4;
    (*codec)->Open(codec, settings);
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
        (*codec)->Decode(codec, chunk, (int32_t)n, tag++, 0);
    drainTag = (int32_t)tag;
    (*codec)->Control(codec, H265DEC_KEY_DRAIN, &drainTag, 0);
    (*codec)->Close(codec);
    release(codec);

    fclose(in);
    return fclose(out) == 0 ? 0 : 2;
}
