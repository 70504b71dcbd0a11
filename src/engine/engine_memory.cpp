#include "engine/engine_memory.h"

#include <algorithm>
#include <cstring>

namespace h265dec {

bool GrowingBlock::Reserve(const EngineMemory& memory, size_t size, size_t minimum, size_t keep) {
    if (size <= capacity_) return true;
    const size_t capacity = std::max({size, 2 * capacity_, minimum});
    auto* grown = static_cast<uint8_t*>(memory.Allocate(capacity));
    if (grown == nullptr) return false;
    if (keep > 0) std::memcpy(grown, data_, keep);
    memory.Free(data_);
    data_ = grown;
    capacity_ = capacity;
    return true;
}

void GrowingBlock::Release(const EngineMemory& memory) {
    memory.Free(data_);
    data_ = nullptr;
    capacity_ = 0;
}

}  // namespace h265dec
