/* The public header as a C host sees it: compiled with -std=c99 -pedantic
 * -Werror, the picture record's layout fixed for every compiler, and key
 * 274's record of two addresses and two words without padding. */
#include "h265dec/vcodec.h"

#include <stddef.h>

#define CHECK(name, condition) typedef char name[(condition) ? 1 : -1]

CHECK(info_size, sizeof(PictureInfo) == H265DEC_PICTURE_INFO_MIN_SIZE);
CHECK(info_value_offset, offsetof(PictureInfo, value) == 72);
CHECK(info_hash_offset, offsetof(PictureInfo, hashCheck) == 80);
CHECK(capacity_range, H265DEC_CAPACITY_DEFAULT < H265DEC_CAPACITY_MAX);
CHECK(messages_user_offset, offsetof(MessageSettings, userData) == sizeof(void*));
CHECK(messages_level_offset, offsetof(MessageSettings, level) == 2 * sizeof(void*));
CHECK(messages_size, sizeof(MessageSettings) == 2 * sizeof(void*) + 8);

static void H265DEC_CDECL on_message(void* user, int32_t level, const char* message) {
    (void)user;
    (void)level;
    (void)message;
}

int h265dec_header_check_c(void);
int h265dec_header_check_c(void) {
    PictureInfo info = {0};
    MessageSettings messages = {on_message, NULL, H265DEC_LOG_ERROR, 0};
    info.size = sizeof(info);
    return info.value == H265DEC_VALUE_UNSET && messages.callback != NULL;
}
