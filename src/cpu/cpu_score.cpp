#include "cpu/cpu_score.h"

namespace h265dec {

// Placeholder until the processor probe lands: the weakest class.
int32_t CpuScore::AssessCapability() { return 100; }

}  // namespace h265dec
