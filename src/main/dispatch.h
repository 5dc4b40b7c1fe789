// The command dispatcher behind the page's invoke bridge.
#pragma once

#include <string>

#include "search/apart.h"
#include "shell/invoke.h"

namespace pathmole {

// Checks the command name, takes the named arguments, runs the command and sends exactly one
// reply on the invoke's channel before it returns. Once the invoke's stop is requested, a search
// ends at once and fails with "search_files was stopped", whatever its walk is doing (it runs in a
// process of its own, forked from the calling thread, which walks on one thread where the caller's
// process has others). Holds no state; safe on any thread.
void handle_invoke(Invoke invoke);

// handle_invoke, each search's process started by `searches` (see SearchStarter): the way for a
// process with many threads.
void handle_invoke(Invoke invoke, const SearchStarter& searches);

// The shortest decimal text that reads back as `value`, written out in plain digits (never in
// exponent form) and without a trailing ".0"; -0.0 gives "-0", infinities "inf" and "-inf",
// NaN "NaN".
std::string plain_shortest_decimal(double value);

}  // namespace pathmole
