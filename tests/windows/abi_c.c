#include "abi_c.h"

#define READ_ESP(v) __asm__ volatile("movl %%esp, %0" : "=r"(v) : : "memory")

int __thiscall c_add(void* self, int a)
{
    return ((const CObject*)self)->value + a;
}

int __thiscall c_record(void* self, Record64 r)
{
    return ((const CObject*)self)->value * 1000 + r.w[0] + r.w[15];
}

int c_call_add(const CObject* obj, int a, int* esp_moved)
{
    unsigned before, after;
    int result;
    READ_ESP(before);
    result = obj->vtbl->add((void*)obj, a);
    READ_ESP(after);
    *esp_moved = (int)(after - before);
    return result;
}

int c_call_record(const CObject* obj, const Record64* r, int* esp_moved)
{
    unsigned before, after;
    int result;
    READ_ESP(before);
    result = obj->vtbl->record((void*)obj, *r);
    READ_ESP(after);
    *esp_moved = (int)(after - before);
    return result;
}

void c_call_frame_callback(FrameCallback cb, void* ctx, float f)
{
    cb(ctx, 1, 2, 3, f);
}
