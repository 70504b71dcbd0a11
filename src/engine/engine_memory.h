// The engine's memory: every block comes from the allocator the caller gave
// when it created the instance, aligned for the decoder's vector code.
#ifndef H265DEC_ENGINE_ENGINE_MEMORY_H
#define H265DEC_ENGINE_ENGINE_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "engine/engine_command.h"

namespace h265dec {

struct EngineMemory {
    static constexpr uint32_t kAlignment = 128;

    AlignedAllocateFn allocate;
    AlignedFreeFn free;

    void* Allocate(size_t size, uint32_t alignment = kAlignment) const {
        if (size > UINT32_MAX) return nullptr;
        return allocate(nullptr, alignment, static_cast<uint32_t>(size));
    }
    void Free(void* block) const { free(nullptr, block); }
};

// A byte block that grows in the engine's memory, at least doubling.
class GrowingBlock {
public:
    // Room for `size` bytes, at least `minimum`; the first `keep` bytes stay.
    // False when out of memory, with the block as it was.
    bool Reserve(const EngineMemory& memory, size_t size, size_t minimum, size_t keep);
    void Release(const EngineMemory& memory);

    uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_ENGINE_MEMORY_H
