// The command dispatcher behind the page's invoke bridge.
#pragma once

#include "shell/invoke.h"

namespace pathmole {

// Checks the command name, takes the named arguments, runs the command and sends exactly one
// reply on the invoke's channel before it returns. Holds no state; safe on any thread.
void handle_invoke(Invoke invoke);

}  // namespace pathmole
