/* A plug-in object as a C host on 32-bit Windows declares it: a table of __thiscall
   function pointers, slot by slot, then the object's own data. */
#ifndef H265DEC_TESTS_WINDOWS_ABI_C_H
#define H265DEC_TESTS_WINDOWS_ABI_C_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Record64 {
    int w[16];
} Record64;

typedef struct CVtbl {
    int(__thiscall* add)(void* self, int a);
    int(__thiscall* record)(void* self, Record64 r);
} CVtbl;

typedef struct CObject {
    const CVtbl* vtbl;
    int value;
} CObject;

typedef void(__cdecl* FrameCallback)(void* ctx, int a, int b, int c, float f);

/* Compiled as C: callees for a Microsoft-style caller, and callers of CObject's slots
   that report how far ESP moved across the call (0 when the callee popped its arguments). */
int __thiscall c_add(void* self, int a);
int __thiscall c_record(void* self, Record64 r);
int c_call_add(const CObject* obj, int a, int* esp_moved);
int c_call_record(const CObject* obj, const Record64* r, int* esp_moved);
void c_call_frame_callback(FrameCallback cb, void* ctx, float f);

/* Hand-written in msvc_side.S. */
int __thiscall msvc_add(void* self, int a);
int __thiscall msvc_record(void* self, Record64 r);
void __cdecl msvc_frame_cb(void* ctx, int a, int b, int c, float f);
extern unsigned msvc_cb_seen[5];
int msvc_call_add(void* fn, void* self, int a, int* esp_moved);
int msvc_call_record(void* fn, void* self, const int* rec16, int* esp_moved);
void* msvc_call_misaligned(void* (*fn)(void*), void* arg, int offset);

#ifdef __cplusplus
}
#endif

#endif
