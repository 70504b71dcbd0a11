// The settings the codec recommends for a class of machine.
#ifndef H265DEC_CPU_RECOMMENDED_SETTINGS_H
#define H265DEC_CPU_RECOMMENDED_SETTINGS_H

#include <cstdint>

#include "h265dec/vcodec.h"

namespace h265dec {

// 1280 x 720, or 2000 x 2000 above class 4000; word 6 is 4 for class 100.
RecommendedSettings RecommendedSettingsForClass(int32_t capabilityClass);

}  // namespace h265dec

#endif  // H265DEC_CPU_RECOMMENDED_SETTINGS_H
