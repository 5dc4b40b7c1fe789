// The search over several threads: regions of the tree walked at once into their own pieces,
// then stitched together, and the walks below links done in depth-first order, so that the
// result is the one a single thread gives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/search.h"
#include "search/walker.h"

namespace pathmole {

// Appends every match below the start directory (start, with nothing above it) to results, in
// the order of the depth-first walk, using the threads and descriptors that limits allow.
void walk_tree(std::string_view fragment, Region start, std::vector<std::string>& results,
               const WalkLimits& limits);

}  // namespace pathmole
