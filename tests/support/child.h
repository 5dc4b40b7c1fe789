// Running a piece of a test in a forked child: to drop privileges or lower limits safely.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pathmole::testing {

// Forks, runs body in the child and hands back the lines it returned (each may hold any byte
// but NUL). nullopt when the body returned nullopt, threw, or the child did not exit normally.
// Call only while the process has a single thread.
std::optional<std::vector<std::string>> run_in_child(
    const std::function<std::optional<std::vector<std::string>>()>& body);

// Makes the calling (child) process's mount namespace its own, with private propagation, so that
// nothing it mounts outlives it or reaches the rest of the system. False when it may not.
bool make_mounts_private();

// Whether a child could make its mounts private: root on a real system, but not inside a plain
// chroot, whose root is no mount point. Forks to find out.
bool private_mounts_available();

}  // namespace pathmole::testing
