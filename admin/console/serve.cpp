#include "admin/console/serve.hpp"

namespace tavrin::admin {

// Stands in until the console itself is built.
int serveConsole(const AdminConfig& /*config*/, const log::Logger& /*logger*/) { return 1; }

}  // namespace tavrin::admin
