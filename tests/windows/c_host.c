/* A host written in C, as a Microsoft-built host sees the module: it declares
 * the table itself (not from vcodec.h), loads the DLL with LoadLibrary, finds
 * create and release by their plain names and calls every operation by its
 * slot. On x86 it checks that each __thiscall callee popped its own
 * arguments; on x64 that each call kept every register the callee must
 * preserve, that no 32-bit argument was read with its undefined upper half,
 * and that userData and the data may lie above 4 GB. Decoded pictures are
 * checked against the fixtures' MD5 lists (the encoder's reconstruction).
 *
 *   win_c_host H265DEC.DLL FIXTURES_DIR
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>

#include <libavutil/md5.h>
#include <libavutil/mem.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* --- the binary interface, declared as the host's own ------------------------- */

typedef struct Settings {
    int32_t words[16]; /* word 14: coreCount */
} Settings;

typedef struct Object Object;

/* Microsoft's x86 compiler passes this in ECX to every operation; its x64
 * compiler has one convention, with this as the first argument. */
#if defined(_WIN64)
#define OPERATION
#else
#define OPERATION __thiscall
#endif

typedef void(__cdecl* FrameFn)(void* user, uint8_t* buffer, int32_t size, uint32_t tag,
                               float reserved);

/* GCC warns that __thiscall is meant for methods, and honours it. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
typedef struct Table {
    void(OPERATION* Destroy)(Object* self, unsigned int flags);
    int32_t(OPERATION* Open)(Object* self, Settings settings);
    int32_t(OPERATION* Close)(Object* self);
    int32_t(OPERATION* GetCodecId)(Object* self, int32_t* id);
    int32_t(OPERATION* SetFrameCallback)(Object* self, void* user, FrameFn fn, uint32_t param);
    int32_t(OPERATION* GetRecommendedSettings)(Object* self, int32_t** settings, uint32_t unused);
    int32_t(OPERATION* Decode)(Object* self, const uint8_t* data, int32_t size, uint32_t tag,
                               uint32_t unused);
    int32_t(OPERATION* Control)(Object* self, int32_t key, int32_t* value, uint32_t unused);
} Table;
#pragma GCC diagnostic pop

struct Object {
    const Table* table;
};

typedef Object*(__cdecl* CreateFn)(Object** out);
typedef void(__cdecl* ReleaseFn)(Object* object);

/* Above 4 GB on x64, so that a module keeping only the low half shows. */
#if defined(_WIN64)
static const uint64_t kUserData = 0xC0DE0001FEED0002ull;
#else
static const uint32_t kUserData = 0xC0DE0001u;
#endif

enum {
    kKeyWidth = 15,
    kKeyHeight = 16,
    kKeyPlaneHeader = 26,
    kKeyErrorFlags = 44,
    kKeyDrain = 256,
    kKeyThreadMode = 257,
    kKeyExtraDelay = 258,
    kKeyCapacityInForce = 260,
    kKeyUnitValue = 261,
    kKeyPictureValue = 262,
    kKeyCallErrors = 263,
    kKeyPictureInfo = 264,
    kKeyModuleVersion = 266,
    kKeyMessages = 274
};

/* Key 274's record as this host lays it out: two addresses, two words. */
typedef void(__cdecl* MessageFn)(void* user, int32_t level, const char* line);
typedef struct MessageRecord {
    MessageFn callback;
    void* user;
    int32_t level;
    int32_t reserved;
} MessageRecord;

/* The picture record of key 264 as this host lays it out: 128 bytes, the
 * size word first, width and height after it, the 64-bit value at byte 72. */
typedef struct PictureRecord {
    uint32_t words[32];
} PictureRecord;

/* The values this host gives its access units (key 261): above 4 GB, the
 * unit's index in the low bits. */
static int64_t unit_value(int unit) { return (int64_t)(0x5EED000000000000ull | (uint64_t)unit); }

void __cdecl recording_frame_callback(void* user, uint8_t* buffer, int32_t size, uint32_t tag,
                                      float reserved);
extern uint32_t recorded_calls;
int __cdecl host_ud2(void);
extern const unsigned char host_ud2_end[];
#if defined(_WIN64)
/* x64_calls.S */
int64_t msvc_call(const void* fn, const uint64_t* args, int count, uint32_t* changed);
/* RCX, RDX, R8, R9 whole, the fifth argument's stack word, RSP % 16 at entry. */
extern uint64_t recorded_words[6];
#define INSTRUCTION_POINTER(context) ((context)->Rip)
#else
/* c_host_asm.S */
int __cdecl msvc_thiscall(const void* fn, void* self, const uint32_t* words, int count,
                          int misalign, int* espMoved);
extern uint32_t recorded_words[5]; /* the five stack words */
#define INSTRUCTION_POINTER(context) ((context)->Eip)
#endif

/* --- checks -------------------------------------------------------------------- */

static int g_checks;
static int g_failures;

#define CHECK(cond, ...)                                         \
    do {                                                         \
        ++g_checks;                                              \
        if (!(cond)) {                                           \
            ++g_failures;                                        \
            printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            printf(__VA_ARGS__);                                 \
            printf("\n");                                        \
        }                                                        \
    } while (0)

#if defined(_WIN64)
/* A 32-bit argument as Microsoft's x64 compiler may leave it: the upper half
 * of its register or stack slot is undefined, so it holds garbage here. */
static uint64_t word32(uint32_t value) { return 0xBAD0F00D00000000ull | value; }
static uint64_t address(const void* p) { return (uint64_t)(uintptr_t)p; }
static uint64_t function_address(FrameFn fn) { return (uint64_t)(uintptr_t)fn; }
#define ARG(x) _Generic((x), int: word32, unsigned: word32, FrameFn: function_address, \
                        default: address)(x)
#define COUNT_(a, b, c, d, n, ...) n
#define COUNT(...) COUNT_(__VA_ARGS__, 4, 3, 2, 1, 0)
#define ARGS_1(a) ARG(a)
#define ARGS_2(a, b) ARG(a), ARG(b)
#define ARGS_3(a, b, c) ARG(a), ARG(b), ARG(c)
#define ARGS_4(a, b, c, d) ARG(a), ARG(b), ARG(c), ARG(d)
#define ARGS__(n, ...) ARGS_##n(__VA_ARGS__)
#define ARGS_(n, ...) ARGS__(n, __VA_ARGS__)

/* The slot called through msvc_call: every preserved register must come back. */
static int32_t call_slot(const char* name, const void* fn, const uint64_t* args, int count) {
    uint32_t changed = 0;
    const int32_t result = (int32_t)msvc_call(fn, args, count, &changed);
    CHECK(changed == 0, "%s changed preserved registers (mask %03x)", name, changed);
    return result;
}

/* result = object->table->slot(object, ...) as a Microsoft-built host may
 * call it: 32-bit arguments with garbage above them, preserved registers
 * checked. */
#define SLOT(result, object, slot, ...)                                                     \
    do {                                                                                    \
        const uint64_t args_[] = {address(object), ARGS_(COUNT(__VA_ARGS__), __VA_ARGS__), 0, 0, 0}; \
        result = call_slot(#slot, (const void*)(object)->table->slot, args_,              \
                           COUNT(__VA_ARGS__) + 1);                                         \
    } while (0)
#define SLOT0(result, object, slot)                                                         \
    do {                                                                                    \
        const uint64_t args_[] = {address(object), 0, 0, 0};                                \
        result = call_slot(#slot, (const void*)(object)->table->slot, args_, 1);           \
    } while (0)
#else
#define READ_ESP(v) __asm__ volatile("movl %%esp, %0" : "=r"(v) : : "memory")

/* result = object->table->slot(object, ...), with ESP the same before and after. */
#define SLOT(result, object, slot, ...)                                            \
    do {                                                                           \
        uintptr_t before_, after_;                                                 \
        READ_ESP(before_);                                                         \
        result = (object)->table->slot((object), __VA_ARGS__);                     \
        READ_ESP(after_);                                                          \
        CHECK(after_ == before_, "%s left ESP %d bytes off", #slot, (int)(after_ - before_)); \
    } while (0)

#define SLOT0(result, object, slot)                                                \
    do {                                                                           \
        uintptr_t before_, after_;                                                 \
        READ_ESP(before_);                                                         \
        result = (object)->table->slot((object));                                  \
        READ_ESP(after_);                                                          \
        CHECK(after_ == before_, "%s left ESP %d bytes off", #slot, (int)(after_ - before_)); \
    } while (0)
#endif

static CreateFn g_create;
static ReleaseFn g_release;

static Object* make_object(void) {
    Object* stored = NULL;
    Object* returned = g_create(&stored);
    CHECK(returned != NULL && returned == stored, "create returned %p, stored %p",
          (void*)returned, (void*)stored);
    return returned;
}

static Settings settings_with_cores(int32_t cores) {
    Settings s;
    int i;
    for (i = 0; i < 16; ++i) s.words[i] = 0x5A5A0000 + i; /* only word 14 is read */
    s.words[14] = cores;
    return s;
}

static int32_t error_flags(Object* o) {
    int32_t flags = -1, ok;
    SLOT(ok, o, Control, kKeyErrorFlags, &flags, 0);
    CHECK(ok == 1, "reading the error flags");
    return flags;
}

/* --- fixtures -------------------------------------------------------------------- */

typedef struct Picture {
    int width;
    int height;
    char md5[33];
} Picture;

typedef struct Stream {
    uint8_t* bytes;
    size_t size;
    size_t unitStart[512]; /* access units: [unitStart[i], unitStart[i + 1]) */
    int unitHasParameterSets[512];
    int units;
    Picture expected[64];
    int pictures;
} Stream;

static uint8_t* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    uint8_t* data;
    long n;
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    n = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = (uint8_t*)malloc(n > 0 ? (size_t)n : 1);
    if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return data;
}

/* Access units of an Annex B stream: a unit ends before the first parameter
 * set, delimiter, prefix SEI or first slice of a picture that follows a
 * slice. */
static void split_units(Stream* s) {
    size_t i;
    int haveSlice = 0;
    s->units = 0;
    for (i = 0; i + 3 < s->size; ++i) {
        int type, starts;
        size_t start;
        if (s->bytes[i] != 0 || s->bytes[i + 1] != 0 || s->bytes[i + 2] != 1) continue;
        start = i > 0 && s->bytes[i - 1] == 0 ? i - 1 : i;
        type = (s->bytes[i + 3] >> 1) & 0x3F;
        starts = s->units == 0;
        if (type < 32) {
            int firstSlice = i + 5 < s->size && (s->bytes[i + 5] & 0x80) != 0;
            if (haveSlice && firstSlice) starts = 1;
            haveSlice = 1;
        } else if (haveSlice && (type <= 35 || type == 39 || (type >= 41 && type <= 44) ||
                                 (type >= 48 && type <= 55))) {
            starts = 1;
        }
        if (starts && s->units < 511) {
            s->unitStart[s->units] = start;
            s->unitHasParameterSets[s->units] = 0;
            ++s->units;
            if (type < 32) haveSlice = 1;
            else haveSlice = 0;
        }
        if (type >= 32 && type <= 34) s->unitHasParameterSets[s->units - 1] = 1;
        i += 2;
    }
    s->unitStart[s->units] = s->size;
}

/* The stream's access units; no pictures expected. */
static int load_units(const char* dir, const char* name, Stream* s) {
    char path[MAX_PATH];
    memset(s, 0, sizeof *s);
    snprintf(path, sizeof path, "%s/%s.hevc", dir, name);
    s->bytes = read_file(path, &s->size);
    if (s->bytes == NULL) return 0;
    split_units(s);
    return s->units > 0;
}

static int load_stream(const char* dir, const char* name, Stream* s) {
    char path[MAX_PATH];
    FILE* f;
    if (!load_units(dir, name, s)) return 0;
    snprintf(path, sizeof path, "%s/%s.md5", dir, name);
    f = fopen(path, "r");
    if (f == NULL) return 0;
    for (;;) {
        int index;
        Picture* p = &s->expected[s->pictures];
        if (s->pictures == 64 ||
            fscanf(f, "%d %dx%d %32s", &index, &p->width, &p->height, p->md5) != 4) {
            break;
        }
        ++s->pictures;
    }
    fclose(f);
    return s->units > 0;
}

/* --- decoding ---------------------------------------------------------------------- */

typedef struct Run {
    Object* object;
    const Stream* stream;
    int header;
    int delivered;
    uint32_t tag; /* of the call in progress */
    int mismatches;
    int unitsFed;             /* Decode calls so far, the current one included */
    unsigned char valueSeen[512];
} Run;

static void md5_hex(const uint8_t* const parts[3], const size_t sizes[3], char out[33]) {
    uint8_t digest[16];
    struct AVMD5* md5 = av_md5_alloc();
    int i;
    av_md5_init(md5);
    for (i = 0; i < 3; ++i) av_md5_update(md5, parts[i], sizes[i]);
    av_md5_final(md5, digest);
    av_free(md5);
    for (i = 0; i < 16; ++i) sprintf(out + 2 * i, "%02x", digest[i]);
}

/* Inside the callback: the picture's value (key 262) is the one this host
 * gave a unit already fed, every unit's at most once, and the picture record
 * (key 264) says the same, with the picture's size. */
static void check_picture_facts(Run* run, const Picture* p) {
    int64_t value = 0;
    int32_t ok, unit;
    PictureRecord record;
    int64_t recordValue;
    SLOT(ok, run->object, Control, kKeyPictureValue, (int32_t*)&value, 0);
    unit = (int32_t)(value & 0xFFFF);
    CHECK(ok == 1 && (value & ~(int64_t)0xFFFF) == unit_value(0) && unit < run->unitsFed &&
              !run->valueSeen[unit],
          "picture %d: unit value %016llx", run->delivered, (unsigned long long)value);
    if ((value & ~(int64_t)0xFFFF) == unit_value(0) && unit < 512) run->valueSeen[unit] = 1;
    memset(&record, 0xA5, sizeof record);
    record.words[0] = sizeof record;
    SLOT(ok, run->object, Control, kKeyPictureInfo, (int32_t*)&record, 0);
    memcpy(&recordValue, &record.words[18], sizeof recordValue);
    CHECK(ok == 1 && record.words[0] == sizeof record && record.words[1] == (uint32_t)p->width &&
              record.words[2] == (uint32_t)p->height && recordValue == value,
          "picture %d: record size %u, %u x %u, value %016llx", run->delivered, record.words[0],
          record.words[1], record.words[2], (unsigned long long)recordValue);
}

static void __cdecl on_frame(void* user, uint8_t* buffer, int32_t size, uint32_t tag,
                             float reserved) {
    Run* run = (Run*)user;
    const Picture* p;
    const uint8_t* parts[3];
    size_t sizes[3];
    size_t luma;
    char md5[33];
    if (run->delivered >= run->stream->pictures) {
        CHECK(0, "picture %d is one more than the fixture has", run->delivered);
        ++run->delivered;
        return;
    }
    p = &run->stream->expected[run->delivered];
    luma = (size_t)p->width * (size_t)p->height;
    CHECK(size == (int32_t)(luma * 3 / 2), "picture %d: frame size %d", run->delivered, size);
    CHECK(tag == run->tag, "picture %d: tag %u, the call's is %u", run->delivered, tag, run->tag);
    CHECK(reserved == 0.0f, "picture %d: last argument %f", run->delivered, (double)reserved);
    if (run->header) {
        /* Words 0-2: where the planes are (addresses on x86, offsets from the
         * buffer on x64); then row lengths, size, 0, 1. */
        const uint32_t* h = (const uint32_t*)buffer;
#if defined(_WIN64)
        const uint32_t y = 64;
        const uint8_t* base = buffer;
#else
        const uint32_t y = (uint32_t)(uintptr_t)(buffer + 64);
        const uint8_t* base = NULL;
#endif
        CHECK(h[0] == y && h[1] == y + luma && h[2] == y + luma + luma / 4,
              "picture %d: plane words %08x %08x %08x, buffer %p", run->delivered, h[0], h[1],
              h[2], (void*)buffer);
        CHECK(h[3] == (uint32_t)p->width && h[4] == (uint32_t)p->width / 2 &&
                  h[5] == (uint32_t)p->width / 2 && h[6] == (uint32_t)p->width &&
                  h[7] == (uint32_t)p->height && h[8] == 0 && h[9] == 1,
              "picture %d: header words 3-9 %u %u %u %u %u %u %u", run->delivered, h[3], h[4],
              h[5], h[6], h[7], h[8], h[9]);
        parts[0] = base + h[0];
        parts[1] = base + h[1];
        parts[2] = base + h[2];
    } else {
        parts[0] = buffer;
        parts[1] = buffer + luma;
        parts[2] = buffer + luma + luma / 4;
    }
    sizes[0] = luma;
    sizes[1] = sizes[2] = luma / 4;
    md5_hex(parts, sizes, md5);
    if (strcmp(md5, p->md5) != 0) {
        ++run->mismatches;
        CHECK(0, "picture %d: md5 %s, the fixture's %s", run->delivered, md5, p->md5);
    }
    check_picture_facts(run, p);
    ++run->delivered;
}

/* Decode of unit i with the given tag. On x86 pushed as a Microsoft-built
 * host pushes it, from a stack misaligned by misalign bytes; the callee pops
 * its arguments. On x64 with garbage above the size and the tags. */
static int32_t decode_unit(Object* o, const Stream* s, int i, uint32_t tag, int misalign) {
    const uint8_t* data = s->bytes + s->unitStart[i];
    const uint32_t size = (uint32_t)(s->unitStart[i + 1] - s->unitStart[i]);
#if defined(_WIN64)
    const uint64_t args[] = {address(o), address(data), word32(size), word32(tag), word32(0)};
    (void)misalign;
    return call_slot("Decode", (const void*)o->table->Decode, args, 5);
#else
    uint32_t words[4];
    int moved = -1;
    int32_t ok;
    words[0] = (uint32_t)(uintptr_t)data;
    words[1] = size;
    words[2] = tag;
    words[3] = 0;
    ok = msvc_thiscall((const void*)o->table->Decode, o, words, 4, misalign, &moved);
    CHECK(moved == 0, "unit %d: Decode left ESP %d bytes off", i, moved);
    return ok;
#endif
}

/* Open with the record passed as a Microsoft-built host passes it: on x86
 * the 64 bytes pushed by value, from a stack misaligned by misalign bytes,
 * popped by the callee; on x64 the address of the caller's copy. */
static int32_t open_object(Object* o, int32_t cores, int misalign) {
    const Settings s = settings_with_cores(cores);
#if defined(_WIN64)
    const uint64_t args[] = {address(o), address(&s), 0, 0};
    (void)misalign;
    return call_slot("Open", (const void*)o->table->Open, args, 2);
#else
    int moved = -1;
    const int32_t ok = msvc_thiscall((const void*)o->table->Open, o, (const uint32_t*)s.words, 16,
                                     misalign, &moved);
    CHECK(moved == 0, "Open left ESP %d bytes off", moved);
    return ok;
#endif
}

/* Decodes the whole stream on an open object, every call from a stack aligned
 * differently, then drains; every picture checked in on_frame. */
static void decode_stream(Object* o, const Stream* s, int header) {
    Run run;
    uint32_t nextTag = 1;
    int i, ok;
    int32_t value;
    memset(&run, 0, sizeof run);
    run.object = o;
    run.stream = s;
    run.header = header;
    SLOT(ok, o, SetFrameCallback, &run, on_frame, 0);
    for (i = 0; i < s->units; ++i) {
        int64_t unitValue = unit_value(i);
        SLOT(ok, o, Control, kKeyUnitValue, (int32_t*)&unitValue, 0);
        CHECK(ok == 1, "unit %d: setting its value gave %d", i, ok);
        run.unitsFed = i + 1;
        run.tag = s->unitHasParameterSets[i] ? 0 : nextTag++;
        ok = decode_unit(o, s, i, run.tag, (i * 4) % 16);
        CHECK(ok == 1, "unit %d: Decode gave %d", i, ok);
    }
    value = (int32_t)(run.tag = nextTag);
    SLOT(ok, o, Control, kKeyDrain, &value, 0);
    CHECK(ok == 1, "drain gave %d", ok);
    CHECK(run.delivered == s->pictures, "%d pictures delivered, the fixture has %d",
          run.delivered, s->pictures);
    CHECK(value >= 0 && value <= run.delivered, "drain says %d delivered", value);
    value = -1;
    SLOT(ok, o, Control, kKeyWidth, &value, 0);
    CHECK(ok == 1 && value == s->expected[s->pictures - 1].width, "width %d", value);
    SLOT(ok, o, Control, kKeyHeight, &value, 0);
    CHECK(ok == 1 && value == s->expected[s->pictures - 1].height, "height %d", value);
    CHECK(error_flags(o) == 0, "error flags after a clean stream");
    SLOT(ok, o, SetFrameCallback, NULL, NULL, 0);
}

/* --- the cases ------------------------------------------------------------------------ */

static void fresh_object(void) {
    Object* o = make_object();
    Object* other = make_object();
    int32_t ok, value;
    int keys[] = {0, 1, 14, 17, 25, 27, 43, 45, 255, 275, 1000, -1};
    /* A fresh object's reads: key and value. */
    struct {
        int key;
        int32_t value;
    } reads[] = {{kKeyWidth, 0},       {kKeyHeight, 0},
                 {kKeyErrorFlags, 0},  {kKeyExtraDelay, 0},
                 {kKeyCallErrors, 0},  {kKeyCapacityInForce, 4096000},
                 {kKeyModuleVersion, MODULE_VERSION}};
    int nullKeys[] = {kKeyWidth, kKeyErrorFlags, kKeyDrain, kKeyUnitValue, kKeyPictureValue,
                      kKeyPictureInfo, kKeyModuleVersion};
    int32_t pair[2], triple[3];
    int64_t unset = INT64_MIN;
    size_t i;
    CHECK(o != other, "two objects");

    /* Every read writes exactly one 32-bit word, also where addresses are wider,
     * and key 262 exactly one 64-bit word. */
    pair[0] = pair[1] = 0x2468ACE0;
    SLOT(ok, o, GetCodecId, &pair[0]);
    CHECK(ok == 1 && pair[0] == 12 && pair[1] == 0x2468ACE0, "GetCodecId wrote %08x %08x",
          (unsigned)pair[0], (unsigned)pair[1]);
    for (i = 0; i < sizeof reads / sizeof reads[0]; ++i) {
        pair[0] = pair[1] = 0x2468ACE0;
        SLOT(ok, o, Control, reads[i].key, &pair[0], 0);
        CHECK(ok == 1 && pair[0] == reads[i].value && pair[1] == 0x2468ACE0,
              "key %d wrote %08x %08x", reads[i].key, (unsigned)pair[0], (unsigned)pair[1]);
    }
    triple[0] = triple[1] = triple[2] = 0x2468ACE0;
    SLOT(ok, o, Control, kKeyPictureValue, triple, 0);
    CHECK(ok == 1 && memcmp(triple, &unset, 8) == 0 && triple[2] == 0x2468ACE0,
          "key 262 before any picture wrote %08x %08x %08x", (unsigned)triple[0],
          (unsigned)triple[1], (unsigned)triple[2]);

    /* Null pointers are refused, not followed. */
    SLOT(ok, o, GetCodecId, NULL);
    CHECK(ok == 0, "GetCodecId(null) gave %d", ok);
    SLOT(ok, o, GetRecommendedSettings, NULL, 0);
    CHECK(ok == 0, "GetRecommendedSettings(null) gave %d", ok);
    for (i = 0; i < sizeof nullKeys / sizeof nullKeys[0]; ++i) {
        SLOT(ok, o, Control, nullKeys[i], NULL, 0);
        CHECK(ok == 0, "key %d with a null value gave %d", nullKeys[i], ok);
    }
    CHECK(g_create(NULL) == NULL, "create(null) made an object it could not hand over");

    value = 0;
    SLOT(ok, o, GetCodecId, &value);
    CHECK(ok == 1 && value == 12, "GetCodecId gave %d, id %d", ok, value);
    SLOT0(ok, o, Close);
    CHECK(ok == 0, "Close of a closed object gave %d", ok);
    CHECK(error_flags(o) == 0, "a fresh object's error flags");
    value = -1;
    SLOT(ok, o, Control, kKeyWidth, &value, 0);
    CHECK(ok == 1 && value == 0, "width before any picture: %d", value);
    value = -1;
    SLOT(ok, o, Control, kKeyExtraDelay, &value, 0);
    CHECK(ok == 1 && value == 0, "extra delay while closed: %d", value);
    value = 5;
    SLOT(ok, o, Control, kKeyDrain, &value, 0);
    CHECK(ok == 0 && value == 5, "drain while closed gave %d, value %d", ok, value);
    value = 2;
    SLOT(ok, o, Control, kKeyThreadMode, &value, 0);
    CHECK(ok == 0, "thread mode 2 accepted");
    for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        value = 0x13579BDF;
        SLOT(ok, o, Control, keys[i], &value, 0);
        CHECK(ok == 0 && value == 0x13579BDF, "key %d gave %d and value %08x", keys[i], ok,
              (unsigned)value);
    }
    g_release(o);
    g_release(other);
    g_release(NULL);
}

static void recommended_settings(void) {
    Object* o = make_object();
    int32_t block[10];
    int32_t* record = block + 2;
    int32_t ok;
    int i;
    for (i = 0; i < 10; ++i) block[i] = 0x77777777;
    SLOT(ok, o, GetRecommendedSettings, &record, 0x12345678);
    CHECK(ok == 1, "GetRecommendedSettings gave %d", ok);
    CHECK(record == block + 2, "the host's pointer was changed");
    CHECK((record[0] == 1280 && record[1] == 720) || (record[0] == 2000 && record[1] == 2000),
          "size %d x %d", record[0], record[1]);
    CHECK(record[2] == 90000 && record[3] == 15 && record[4] == 0 &&
              (record[5] == 4 || record[5] == 6),
          "words 3-6: %d %d %d %d", record[2], record[3], record[4], record[5]);
    CHECK(block[0] == 0x77777777 && block[1] == 0x77777777 && block[8] == 0x77777777 &&
              block[9] == 0x77777777,
          "written outside the six words");
    printf("recommended: %d x %d, %d, %d, %d, %d\n", record[0], record[1], record[2], record[3],
           record[4], record[5]);
    g_release(o);
}

static void open_and_close(void) {
    struct {
        int32_t cores;
        int32_t opens;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {8, 1}, {9, 0}, {-5, 1}};
    Object* o = make_object();
    int32_t ok, flags;
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        flags = error_flags(o);
        ok = open_object(o, cases[i].cores, 0);
        CHECK(ok == cases[i].opens, "Open with %d cores gave %d", cases[i].cores, ok);
        CHECK(error_flags(o) == flags, "Open with %d cores changed the error flags",
              cases[i].cores);
        SLOT0(ok, o, Close);
        CHECK(ok == cases[i].opens, "Close after Open with %d cores gave %d", cases[i].cores, ok);
    }
    /* Open on an open object closes it first. */
    open_object(o, 4, 0);
    ok = open_object(o, 2, 8);
    CHECK(ok == 1, "Open of an open object gave %d", ok);
    g_release(o); /* releases an open object */
}

static void decoding(const Stream* s) {
    Object* o = make_object();
    int32_t ok, value;
    int i;
    uint32_t tag = 0;
    const uint32_t frameSize = (uint32_t)(s->expected[0].width * s->expected[0].height * 3 / 2);

    /* The first picture through the recording callback: its raw arguments. */
    CHECK(open_object(o, 2, 0) == 1, "Open");
    SLOT(ok, o, SetFrameCallback, (void*)(uintptr_t)kUserData, recording_frame_callback, 99);
    recorded_calls = 0;
    for (i = 0; i < s->units && recorded_calls == 0; ++i) {
        tag = s->unitHasParameterSets[i] ? 0 : 1000u + (uint32_t)i;
        ok = decode_unit(o, s, i, tag, 4);
        CHECK(ok == 1, "unit %d: Decode gave %d", i, ok);
    }
    CHECK(recorded_calls == 1, "%u pictures from the unit that gave the first", recorded_calls);
#if defined(_WIN64)
    /* userData whole in RCX; the 32-bit arguments in the low halves. */
    CHECK(recorded_words[0] == kUserData, "user data %016llx",
          (unsigned long long)recorded_words[0]);
    CHECK(recorded_words[1] != 0, "no frame buffer");
    CHECK((uint32_t)recorded_words[2] == frameSize, "frame size %u", (uint32_t)recorded_words[2]);
    CHECK((uint32_t)recorded_words[3] == tag, "tag %u, the call's %u", (uint32_t)recorded_words[3],
          tag);
    CHECK((uint32_t)recorded_words[4] == 0, "the float word %08x, not 0.0f",
          (uint32_t)recorded_words[4]);
    CHECK(recorded_words[5] == 8, "entered with RSP %% 16 == %u, not 8",
          (unsigned)recorded_words[5]);
#else
    CHECK(recorded_words[0] == kUserData, "user data %08x", recorded_words[0]);
    CHECK(recorded_words[1] != 0, "no frame buffer");
    CHECK(recorded_words[2] == frameSize, "frame size %u", recorded_words[2]);
    CHECK(recorded_words[3] == tag, "tag %u, the call's %u", recorded_words[3], tag);
    CHECK(recorded_words[4] == 0, "the float word %08x, not 0.0f", recorded_words[4]);
#endif

    /* Every picture, without and with the plane header, thread modes both. */
    CHECK(open_object(o, 4, 12) == 1, "Open with 4 cores");
    decode_stream(o, s, 0);
    value = 1;
    SLOT(ok, o, Control, kKeyPlaneHeader, &value, 0);
    CHECK(ok == 1, "plane header on");
    value = 1;
    SLOT(ok, o, Control, kKeyThreadMode, &value, 0);
    CHECK(ok == 1, "throughput mode");
    CHECK(open_object(o, 4, 4) == 1, "Open with 4 cores, throughput");
    value = -1;
    SLOT(ok, o, Control, kKeyExtraDelay, &value, 0);
    CHECK(ok == 1 && value == 3, "extra delay with 4 cores in throughput mode: %d", value);
    decode_stream(o, s, 1);
    SLOT0(ok, o, Close);
    CHECK(ok == 1, "Close");

    /* A refused unit: 0, and its code in the error flags. */
    open_object(o, 1, 0);
    SLOT(ok, o, Decode, NULL, 100, 0, 0);
    CHECK(ok == 0, "Decode of null data gave %d", ok);
    CHECK((error_flags(o) & 0x201E) == 0x201E, "error flags %08x", (unsigned)error_flags(o));
    g_release(o);
}

/* Key 274: libavcodec's messages about a damaged stream come to a __cdecl
 * callback of the host's with its user pointer whole, from the calling
 * thread (one core) and from frame threads (four, throughput); none after
 * Close. Counted with interlocked operations, as they may overlap. */
static volatile LONG g_messages, g_missing_pps, g_bad_messages, g_closed;

static void __cdecl on_message(void* user, int32_t level, const char* line) {
    InterlockedIncrement(&g_messages);
    if (user != (void*)(uintptr_t)kUserData || level < 0 || level > 40 || line == NULL ||
        strchr(line, '\n') != NULL || g_closed) {
        InterlockedIncrement(&g_bad_messages);
    } else if (level == 16 && strstr(line, "PPS id out of range: 1") != NULL) {
        InterlockedIncrement(&g_missing_pps);
    }
}

static void messages(const Stream* damaged) {
    int32_t mode;
    for (mode = 0; mode < 2; ++mode) {
        Object* o = make_object();
        MessageRecord record;
        int32_t ok, value = mode;
        int i;
        uint32_t tag = 1;
        record.callback = on_message;
        record.user = (void*)(uintptr_t)kUserData;
        record.level = 40; /* verbose */
        record.reserved = 0;
        g_messages = g_missing_pps = g_bad_messages = g_closed = 0;
        SLOT(ok, o, Control, kKeyThreadMode, &value, 0);
        SLOT(ok, o, Control, kKeyMessages, (int32_t*)&record, 0);
        CHECK(ok == 1, "key 274 gave %d", ok);
        CHECK(open_object(o, mode == 0 ? 1 : 4, 4) == 1, "Open");
        for (i = 0; i < damaged->units; ++i)
            decode_unit(o, damaged, i, damaged->unitHasParameterSets[i] ? 0 : tag++, 0);
        SLOT0(ok, o, Close);
        g_closed = 1;
        CHECK(ok == 1, "Close");
        CHECK(g_missing_pps == 1, "mode %d: %ld of the missing PPS's messages, %ld in all", mode,
              g_missing_pps, g_messages);
        CHECK(g_bad_messages == 0, "mode %d: %ld messages with wrong arguments or after Close", mode,
              g_bad_messages);
        CHECK((error_flags(o) & 0x2031) == 0x2031, "mode %d: no damage reported", mode);
        g_release(o);
    }
}

/* Slot 0 with bit 0 set is what a Microsoft-built host's delete calls: the
 * object is closed and its storage freed. Done often enough that an object
 * left open (12 MB of buffers) or never freed would exhaust the address
 * space or show in the commit charge. */
static void deleting_destructor(void) {
    PROCESS_MEMORY_COUNTERS before, after;
    int i, opened = 0;
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
    for (i = 0; i < 300; ++i) {
        Object* o = make_object();
        if (o == NULL) break;
        opened += open_object(o, 1, 0);
#if defined(_WIN64)
        {
            const uint64_t args[] = {address(o), word32(1), 0, 0};
            call_slot("Destroy", (const void*)o->table->Destroy, args, 2);
        }
#else
        {
            uintptr_t b, a;
            READ_ESP(b);
            o->table->Destroy(o, 1);
            READ_ESP(a);
            if (a != b) {
                CHECK(a == b, "Destroy left ESP %d bytes off", (int)(a - b));
                break;
            }
        }
#endif
    }
    GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after);
    CHECK(opened == 300, "only %d of 300 objects opened", opened);
    CHECK(after.PagefileUsage < before.PagefileUsage + 64u * 1024 * 1024,
          "commit grew from %lu to %lu KB", (unsigned long)(before.PagefileUsage / 1024),
          (unsigned long)(after.PagefileUsage / 1024));
}

/* The module's fault guards must leave the host's own faults to the host,
 * also while a guard runs on another thread, and leave no handler behind. */
static volatile LONG g_host_faults;

static LONG CALLBACK host_handler(EXCEPTION_POINTERS* info) {
    const uintptr_t ip = (uintptr_t)INSTRUCTION_POINTER(info->ContextRecord);
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ILLEGAL_INSTRUCTION ||
        ip < (uintptr_t)host_ud2 || ip >= (uintptr_t)host_ud2_end) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    InterlockedIncrement(&g_host_faults);
    INSTRUCTION_POINTER(info->ContextRecord) += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

static volatile LONG g_assessing;
static volatile LONG g_resumed;
static volatile LONG g_finished;

static DWORD WINAPI assess_repeatedly(void* arg) {
    Object* o = (Object*)arg;
    int32_t record[6];
    int32_t* p = record;
    while (g_assessing) o->table->GetRecommendedSettings(o, &p, 0);
    return 0;
}

/* Faults on a thread of its own: one the module wrongly took would be
 * resumed in a frame that is not its own, and main checks the counts. */
static DWORD WINAPI fault_repeatedly(void* arg) {
    int rounds = *(const int*)arg, i;
    for (i = 0; i < rounds; ++i) {
        if (host_ud2() == 7) InterlockedIncrement(&g_resumed);
    }
    InterlockedExchange(&g_finished, 1);
    return 0;
}

static void host_faults(int rounds, Object* assessing) {
    HANDLE assessor = NULL, faulter;
    g_host_faults = g_resumed = g_finished = 0;
    if (assessing != NULL) {
        g_assessing = 1;
        assessor = CreateThread(NULL, 0, assess_repeatedly, assessing, 0, NULL);
        Sleep(20); /* the first assessment under way */
    }
    faulter = CreateThread(NULL, 0, fault_repeatedly, &rounds, 0, NULL);
    WaitForSingleObject(faulter, INFINITE);
    CloseHandle(faulter);
    if (assessor != NULL) {
        g_assessing = 0;
        WaitForSingleObject(assessor, INFINITE);
        CloseHandle(assessor);
    }
    CHECK(g_finished && g_host_faults == rounds && g_resumed == rounds,
          "the host saw %ld of its %d faults, %ld resumed", g_host_faults, rounds, g_resumed);
}

int main(int argc, char** argv) {
    HMODULE module;
    Stream* stream;
    static Stream damaged;
    PVOID handler;
    Object* o;
    if (argc != 3) {
        fprintf(stderr, "usage: %s H265DEC.DLL FIXTURES_DIR\n", argv[0]);
        return 2;
    }
    handler = AddVectoredExceptionHandler(0, host_handler);
    module = LoadLibraryA(argv[1]);
    CHECK(module != NULL, "LoadLibrary(%s): error %lu", argv[1], GetLastError());
    if (module == NULL) return 1;
    g_create = (CreateFn)(void*)GetProcAddress(module, "create");
    g_release = (ReleaseFn)(void*)GetProcAddress(module, "release");
    CHECK(g_create != NULL && g_release != NULL, "create and release by their plain names");
    if (g_create == NULL || g_release == NULL) return 1;

    stream = (Stream*)calloc(1, sizeof *stream);
    CHECK(stream != NULL && load_stream(argv[2], "i420_bframes", stream) && stream->pictures == 17,
          "fixture i420_bframes");
#if defined(_WIN64)
    /* The access units above 4 GB, as a 64-bit host's may well be. */
    if (stream->pictures == 17) {
        uint8_t* high = (uint8_t*)VirtualAlloc(NULL, stream->size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN,
                                               PAGE_READWRITE);
        CHECK(high != NULL && (uintptr_t)high > 0xFFFFFFFFu, "no memory above 4 GB: %p", (void*)high);
        if (high != NULL) {
            memcpy(high, stream->bytes, stream->size);
            free(stream->bytes);
            stream->bytes = high;
        }
    }
#endif

    fresh_object();
    open_and_close();
    recommended_settings();
    if (stream->pictures == 17) decoding(stream);
    CHECK(load_units(argv[2], "damaged/pps_absent_near_end", &damaged), "fixture pps_absent_near_end");
    if (damaged.units > 0) messages(&damaged);
    deleting_destructor();

    o = make_object();
    host_faults(50, NULL);
    host_faults(2000, o);
    g_release(o);
    CHECK(FreeLibrary(module), "FreeLibrary");
    host_faults(50, NULL);
    RemoveVectoredExceptionHandler(handler);

    printf("%d checks, %d failed\n", g_checks, g_failures);
    return g_failures == 0 ? 0 : 1;
}
