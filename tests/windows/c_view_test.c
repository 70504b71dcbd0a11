/* The header's C view of the table, linked through the import library: the
 * slots it names are the ones the DLL fills, and the DLL's version resource
 * gives the header's version. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "h265dec/vcodec.h"

/* Drives the codec's function table from plain C. One object goes from create through queries, a
   refused and an accepted Open, Decode and Close to release; a second is ended through its Destroy
   slot; last, the loaded DLL's version numbers are compared with the header's macros. Failed
   checks print a line and raise one shared counter, which main turns into the exit code. */
static int failures;

#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            ++failures;                                                 \
            printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);      \
        }                                                               \
    } while (0)

/* The fixed part of the loaded DLL's version resource. */
static void check_version_resource(void) {
    wchar_t path[MAX_PATH];
    DWORD ignored = 0, size;
    void* data;
    VS_FIXEDFILEINFO* info = NULL;
    UINT length = 0;
    HMODULE module = GetModuleHandleW(L"h265dec.dll");
    CHECK(module != NULL && GetModuleFileNameW(module, path, MAX_PATH) > 0);
    /* CHECK records a failure and carries on, so a pointer needed further down has its own test
       and return. */
    if (module == NULL) return;
    size = GetFileVersionInfoSizeW(path, &ignored);
    CHECK(size > 0);
    data = size > 0 ? malloc(size) : NULL;
    if (data == NULL) return;
    CHECK(GetFileVersionInfoW(path, 0, size, data));
    /* On success info points into data, so it may be read only until the free below. */
    CHECK(VerQueryValueW(data, L"\\", (void**)&info, &length) && length >= sizeof *info);
    if (info != NULL) {
        /* Each DWORD packs two 16-bit numbers, the higher-ranking one on top: version 1.2.3 gives
           0x00010002 here and 0x00030000 below. */
        const DWORD ms = ((DWORD)H265DEC_VERSION_MAJOR << 16) | H265DEC_VERSION_MINOR;
        const DWORD ls = (DWORD)H265DEC_VERSION_PATCH << 16;
        CHECK(info->dwSignature == VS_FFI_SIGNATURE);
        CHECK(info->dwFileVersionMS == ms && info->dwFileVersionLS == ls);
        CHECK(info->dwProductVersionMS == ms && info->dwProductVersionLS == ls);
        CHECK(info->dwFileType == VFT_DLL);
    }
    free(data);
}

int main(void) {
    VCodec* codec = NULL;
    VCodec* returned = create(&codec);
    OpenSettings settings;
    int32_t value = 0;
    CHECK(returned != NULL && returned == codec);
    if (codec == NULL) return 1;

    CHECK((*codec)->GetCodecId(codec, &value) == 1 && value == 12);
    CHECK((*codec)->Close(codec) == 0);
    /* Starting from 7 shows who wrote the value: the first Control must store 0, the refused one
       must leave 7 alone. */
    value = 7;
    CHECK((*codec)->Control(codec, H265DEC_KEY_ERROR_FLAGS, &value, 0) == 1 && value == 0);
    value = 7;
    CHECK((*codec)->Control(codec, 17, &value, 0) == 0 && value == 7);

    memset(&settings, 0, sizeof settings);
    settings.coreCount = 9; /* refused: above 8 */
    CHECK((*codec)->Open(codec, settings) == 0);
    /* The same object must still open after a refused Open. */
    settings.coreCount = 2;
    CHECK((*codec)->Open(codec, settings) == 1);
    CHECK((*codec)->Decode(codec, NULL, 0, 0, 0) == 0);
    CHECK((*codec)->Close(codec) == 1);
    release(codec);

    /* Slot 0 with bit 0: what a host's delete does. */
    codec = NULL;
    CHECK(create(&codec) != NULL && codec != NULL);
    if (codec != NULL) (*codec)->Destroy(codec, 1);

    check_version_resource();
    printf("%s\n", failures == 0 ? "OK" : "FAILED");
    return failures == 0 ? 0 : 1;
}
