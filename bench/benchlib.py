"""What the benchmark scripts share: building their programs and making their trees once."""

import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_target(build_dir, target, path, *options):
    """Configures build_dir (a Release build with the given -D options) unless it already is one,
    builds target and returns the built program's path below build_dir; a target that does not
    build ends the benchmark with its errors."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", *options], check=True,
                       stdout=subprocess.DEVNULL)
    done = subprocess.run(["cmake", "--build", build_dir, "--target", target],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"{target} did not build:\n{done.stderr[-2000:]}")
    return os.path.join(build_dir, path)


def reused_tree(tree, marker, signature, fill):
    """Makes a tree for a benchmark once: fill(folder) writes it into a scratch folder that is
    renamed to tree when complete, with a marker file that holds signature. A tree whose marker
    holds the same signature is reused; anything else at tree is left alone."""
    marker_path = os.path.join(tree, marker)
    if os.path.exists(marker_path):
        with open(marker_path) as f:
            if f.read().strip() == signature:
                return
    if os.path.exists(tree):
        sys.exit(f"{tree} exists but was not made by this script with these settings "
                 f"({signature}); remove it or pass --tree")
    started = time.monotonic()
    building = tree + ".partial"
    subprocess.run(["rm", "-rf", building], check=True)
    os.makedirs(building)
    fill(building)
    with open(os.path.join(building, marker), "w") as out:
        out.write(signature + "\n")
    os.rename(building, tree)
    print(f"built {tree} ({signature}) in {time.monotonic() - started:.1f}s")


def median(values):
    return statistics.median(values) if values else float("nan")


# One search over the bridge, run in the page with the fragment and folder as arguments; the list is
# collected as ui/src/bridge.ts does (its parts asked for with `more`, two ahead, and split), then
# dropped.
BRIDGE_SEARCH = r"""
const [name, dir, done] = arguments;
const post = (handler, value) => window.webkit.messageHandlers[handler].postMessage(value);
const wall = Date.now();
const sent = performance.now();
let first = 0, split = 0, parts = 0, bytes = 0;
post('invoke', {command: 'search_files', args: {name, dir}}).then(async (reply) => {
  first = performance.now() - sent;
  if (Array.isArray(reply)) return reply;  // an older build: the list as a JSON value
  const lists = [];
  const asked = [];
  for (let part = reply; ; ) {
    while (part.more && asked.length < 2) {
      const next = post('more', part.more);
      next.catch(() => undefined);
      asked.push(next);
    }
    const started = performance.now();
    const strings = part.packedStrings.split('\0');
    strings.pop();
    lists.push(strings);
    split += performance.now() - started;
    parts += 1;
    bytes += part.packedStrings.length;
    if (!part.more) break;
    part = await asked.shift();
  }
  const started = performance.now();
  const list = lists.length === 1 ? lists[0] : lists.flat();
  split += performance.now() - started;
  return list;
}).then((list) => {
  const complete = performance.now() - sent;
  done({invoke: complete, first, split, parts, bytes, count: list.length,
        complete_wall: wall + complete});
}, (error) => done({error: String(error)}));
"""
