// A build without libavformat (the Windows cross build, or a machine that
// lacked its development files): containers are named and refused, Annex B
// streams decode as ever.
#include "unit_source.h"

namespace h265dec {
namespace host {

bool ReadsContainers() { return false; }

std::unique_ptr<UnitSource> MakeContainerSource(Input*, std::vector<uint8_t>, size_t, int, bool,
                                                std::string* error) {
#if defined(_WIN32)
    *error = "container input is not available in this build of h265dec (it has no libavformat): "
             "give it the Annex B stream";
#else
    *error = "this build of h265dec reads Annex B streams only: containers need libavformat when "
             "it is built (on Debian: apt-get install libavformat-dev, then build again)";
#endif
    return nullptr;
}

}  // namespace host
}  // namespace h265dec
