// Builds without Qt have no PNG output.
#include "png.h"

namespace acq {

bool WritePng(int, const std::string&, const qxa::RunDescription&,
              const std::vector<const uint16_t*>&, int64_t, int64_t, int, int, std::string* error) {
  *error = "this build has no PNG output (it was built without Qt)";
  return false;
}

}  // namespace acq
