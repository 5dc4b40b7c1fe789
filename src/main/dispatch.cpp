#include "main/dispatch.h"

namespace pathmole {

void handle_invoke(Invoke invoke) { invoke.fail("command " + invoke.command() + " not found"); }

}  // namespace pathmole
