/* The public header as a C host sees it: compiled with -std=c99 -pedantic
 * -Werror, and the picture record's layout fixed for every compiler. */
#include "h265dec/vcodec.h"

#include <stddef.h>

#define CHECK(name, condition) typedef char name[(condition) ? 1 : -1]

CHECK(info_size, sizeof(PictureInfo) == H265DEC_PICTURE_INFO_MIN_SIZE);
CHECK(info_value_offset, offsetof(PictureInfo, value) == 72);
CHECK(info_hash_offset, offsetof(PictureInfo, hashCheck) == 80);
CHECK(capacity_range, H265DEC_CAPACITY_DEFAULT < H265DEC_CAPACITY_MAX);

int h265dec_header_check_c(void);
int h265dec_header_check_c(void) {
    PictureInfo info = {0};
    info.size = sizeof(info);
    return info.value == H265DEC_VALUE_UNSET;
}
