# Sourced by tools/run and tools/test. WebKit runs its web processes in a bubblewrap sandbox,
# which cannot be set up where `/` is not a mount point (a chroot); without it the window could not
# show its page at all. There, and only there, the web view runs unsandboxed.
if command -v bwrap >/dev/null 2>&1 && ! bwrap --ro-bind / / true 2>/dev/null; then
  echo "$(basename "$0"): WebKit's sandbox (bubblewrap) cannot start here (a chroot?):" \
    "the web view runs unsandboxed" >&2
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
