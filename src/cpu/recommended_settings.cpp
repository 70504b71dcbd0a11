/*
 * Maps a capability class to a settings record: the class decides the picture size and word6,
 * while words 3 to 5 are fixed.
 */
#include "cpu/recommended_settings.h"

namespace h265dec {

RecommendedSettings RecommendedSettingsForClass(int32_t capabilityClass) {
    RecommendedSettings settings{};
    if (capabilityClass == 100) {
        settings.width = 1280;
        settings.height = 720;
        settings.word6 = 4;
    } else if (capabilityClass > 4000) {
        // Of the classes AssessCapability returns, only 5000 gets here.
        settings.width = 2000;
        settings.height = 2000;
        settings.word6 = 6;
    } else {
        settings.width = 1280;
        settings.height = 720;
        settings.word6 = 6;
    }
    settings.word3 = 90000;
    settings.word4 = 15;
    settings.word5 = 0;
    return settings;
}

}  // namespace h265dec
