// The public header as a C++ host sees it, with -pedantic -Werror; the
// picture record's layout is the same as the C view's.
#include "h265dec/vcodec.h"

#include <cstddef>

static_assert(sizeof(PictureInfo) == H265DEC_PICTURE_INFO_MIN_SIZE, "record size");
static_assert(offsetof(PictureInfo, value) == 72, "64-bit value at a multiple of 8");
static_assert(offsetof(PictureInfo, hashCheck) == 80, "hash check after the value");
static_assert(H265DEC_VALUE_UNSET == INT64_MIN, "unset value");

int h265dec_header_check_cxx();
int h265dec_header_check_cxx() { return H265DEC_KEY_PICTURE_INFO; }
