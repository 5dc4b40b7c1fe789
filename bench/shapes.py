"""The other shapes of tree that bench/search-vs-find measures beside its own tree, each made once
under a marker and reused: wide folders, deep chains, a copy of /usr, a pnpm-like store with
projects of links into it, and a slow share (a FUSE passthrough that waits in every request)."""

import contextlib
import os
import random
import subprocess
import sys
import time

from benchlib import reused_tree

MARKER = ".pathmole-bench-shape"
SYLLABLES = ["ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "vu", "xe", "zo", "be"]
EXTENSIONS = ["txt", "log", "md", "c", "h", "json", "png", "cfg", "js", "d.ts"]


def file_name(rng, index):
    stem = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3)))
    return f"{stem}{index}.{rng.choice(EXTENSIONS)}" if rng.random() < 0.8 else f"{stem}{index}"


def touch_files(folder, names):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


WIDE_FOLDERS, WIDE_FILES = 20, 50_000


def fill_wide(root):
    rng = random.Random(1)
    for folder in range(WIDE_FOLDERS):
        path = os.path.join(root, f"wide{folder}")
        os.mkdir(path)
        touch_files(path, [file_name(rng, i) for i in range(WIDE_FILES)])


DEEP_CHAINS, DEEP_LEVELS, DEEP_FILES = 250, 40, 20


def fill_deep(root):
    rng = random.Random(2)
    for chain in range(DEEP_CHAINS):
        path = os.path.join(root, f"chain{chain}")
        for level in range(DEEP_LEVELS):
            os.mkdir(path)
            touch_files(path, [file_name(rng, i) for i in range(DEEP_FILES)])
            path = os.path.join(path, f"level{level}.d")


def fill_usr(root):
    # Links inside stay as they are: relative ones lead within the copy, absolute ones into the
    # machine's own /usr, as on the machine itself.
    subprocess.run(["cp", "-a", "--attributes-only", "/usr", os.path.join(root, "usr")],
                   check=True)


PNPM_PACKAGES, PNPM_GROUPS, PNPM_PROJECTS, PNPM_DIRECT_DEPS = 400, 8, 5, 40


def package_contents(rng, folder, depth=0):
    """A package's own files: a few folders of sources a few levels deep."""
    names = ["package.json", "README.md", "LICENSE"] if depth == 0 else []
    names += [file_name(rng, i) for i in range(rng.randint(2, 8))]
    touch_files(folder, names)
    if depth < 3:
        for sub in rng.sample(["lib", "dist", "src", "esm", "cjs", "types", "utils"],
                              rng.randint(1, 3) if depth < 2 else rng.randint(0, 2)):
            os.mkdir(os.path.join(folder, sub))
            package_contents(rng, os.path.join(folder, sub), depth + 1)


def link_in(folder, name, target):
    """Makes the link folder/name (name may hold one "/", a scope) to target, relative."""
    where = os.path.join(folder, name)
    os.makedirs(os.path.dirname(where), exist_ok=True)
    os.symlink(os.path.relpath(target, os.path.dirname(where)), where)


def fill_pnpm(root):
    """A workspace as pnpm lays it out: every package once in a store
    (node_modules/.pnpm/NAME@VERSION/node_modules/NAME), its dependencies as links beside it in
    the store, and per project a node_modules of links into the store."""
    rng = random.Random(3)
    store = os.path.join(root, "node_modules", ".pnpm")
    packages = []
    for index in range(PNPM_PACKAGES):
        stem = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3))) + str(index)
        name = f"@{rng.choice(SYLLABLES)}{index % 7}/{stem}" if rng.random() < 0.2 else stem
        entry = os.path.join(store, f"{name.replace('/', '+')}@{rng.randint(1, 9)}.0.0")
        own = os.path.join(entry, "node_modules", name)
        os.makedirs(own)
        package_contents(rng, own)
        packages.append((name, entry, own))
    for index, (name, entry, own) in enumerate(packages):
        for dep_name, _, dep_own in rng.sample(packages[index + 1:],
                                               min(rng.randint(0, 6), len(packages) - index - 1)):
            link_in(os.path.join(entry, "node_modules"), dep_name, dep_own)
    for group in range(PNPM_GROUPS):
        for project in range(PNPM_PROJECTS):
            folder = os.path.join(root, "packages", f"group{group}", f"app{project}")
            os.makedirs(os.path.join(folder, "src"))
            touch_files(os.path.join(folder, "src"), [file_name(rng, i) for i in range(20)])
            touch_files(folder, ["package.json", "tsconfig.json"])
            for name, _, own in rng.sample(packages, PNPM_DIRECT_DEPS):
                link_in(os.path.join(folder, "node_modules"), name, own)


# name: (what it is, the folder below the made tree that is searched, its filler, a signature
# that changes when the filler does)
SHAPES = {
    "wide": (f"{WIDE_FOLDERS} folders of {WIDE_FILES:,} files", "", fill_wide, "wide 1"),
    "deep": (f"{DEEP_CHAINS} chains of {DEEP_LEVELS} folders, {DEEP_FILES} files each", "",
             fill_deep, "deep 1"),
    "usr": ("a copy of /usr (cp -a --attributes-only), links kept", "usr", fill_usr, "usr 1"),
    "pnpm": (f"a pnpm-like workspace: a store of {PNPM_PACKAGES} packages, their dependencies "
             f"as links, {PNPM_GROUPS * PNPM_PROJECTS} projects of {PNPM_DIRECT_DEPS} links "
             "into it", "", fill_pnpm, "pnpm 1"),
}


def ensure_shape(name, base):
    """Makes the shape's tree at base (once) and returns the folder to search."""
    _, below, fill, signature = SHAPES[name]
    reused_tree(base, MARKER, signature, fill)
    return os.path.join(base, below) if below else base


def subtree_sizes(root):
    """Entries below each folder of root (not following links), and whether it holds links."""
    sizes, has_links = {}, {}
    for folder, dirs, files in os.walk(root, topdown=False):
        below = [os.path.join(folder, d) for d in dirs]
        sizes[folder] = len(dirs) + len(files) + sum(sizes.get(d, 0) for d in below)
        has_links[folder] = (any(os.path.islink(p) for p in below) or
                             any(has_links.get(d, False) for d in below))
    return sizes, has_links


def share_sources(bench_tree, entries):
    """Two folders of the bench tree without links to folders whose entries add up to about
    `entries`: the tree has no single folder of that size."""
    sizes, has_links = subtree_sizes(bench_tree)
    near = sorted((abs(size - entries / 2), folder) for folder, size in sizes.items()
                  if not has_links[folder] and folder != bench_tree)
    first = near[0][1]
    second = next(f for _, f in near[1:] if os.path.basename(f) != os.path.basename(first)
                  and not f.startswith(first + "/") and not first.startswith(f + "/"))
    return [first, second], sizes[first] + sizes[second] + 2


def is_mounted(mountpoint):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == mountpoint for line in f)


@contextlib.contextmanager
def slow_share(program, sources, mountpoint, delay_ms, counts):
    """Mounts the slow passthrough of sources at mountpoint for the with-block; after it, counts
    (a dict) holds the requests the file system answered, by kind."""
    if is_mounted(mountpoint):
        subprocess.run(["fusermount3", "-u", mountpoint], check=True)
    os.makedirs(mountpoint, exist_ok=True)
    stats = mountpoint + ".stats"
    server = subprocess.Popen([program, "--delay-ms", str(delay_ms), "--stats", stats, *sources,
                               mountpoint], stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not is_mounted(mountpoint):
            if server.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"{program} did not mount {mountpoint}")
            time.sleep(0.01)
        yield mountpoint
    finally:
        subprocess.run(["fusermount3", "-u", mountpoint], check=False)
        server.wait()
    with open(stats) as f:
        counts.update((kind, int(n)) for kind, n in (line.split() for line in f if line.strip()))
    os.unlink(stats)
