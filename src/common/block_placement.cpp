/*
 * Moves a block's start to a chosen page offset and stores the original pointer just before it for
 * the later release.
 */
#include "common/block_placement.h"

#include <cstring>

namespace h265dec {

uint8_t* PlaceInPage(void* raw, size_t pageOffset) {
    const auto first = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    // Unsigned wrap-around is harmless here: offset 1536 with first at 2000 gives 3632.
    const uintptr_t ahead = (pageOffset - first % kPageSize) % kPageSize;
    uint8_t* placed = static_cast<uint8_t*>(raw) + sizeof(void*) + ahead;
    std::memcpy(placed - sizeof(void*), &raw, sizeof(void*));
    return placed;
}

void* PlacedOrigin(const uint8_t* placed) {
    void* raw;
    std::memcpy(&raw, placed - sizeof(void*), sizeof(void*));
    return raw;
}

}  // namespace h265dec
