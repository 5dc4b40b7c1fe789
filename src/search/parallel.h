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

// Ways to try paths of the walk that a real tree reaches only by chance; tests set them, a search
// never does.
struct WalkTrial {
  // Takes every check of the link walks' order to fail, so that each walk below a link that was
  // met where no link was followed is done again on one thread.
  bool distrust_link_order = false;
};

// Appends every match below the start directory (start, with nothing above it) to results, in
// the order of the depth-first walk, using the threads and descriptors that limits allow.
void walk_tree(std::string_view fragment, Region start, std::vector<std::string>& results,
               const WalkLimits& limits, const WalkTrial& trial = {});

// search_files, tried as trial says.
std::vector<std::string> search_files(std::string_view name, std::string_view dir,
                                      const WalkLimits& limits, const WalkTrial& trial);

}  // namespace pathmole
