#include "custom/config.hpp"

namespace tavrin::custom {

Result<Config> LoadConfig() { return fail("not built yet"); }

}  // namespace tavrin::custom
