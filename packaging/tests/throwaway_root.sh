# A throwaway root for the tests of the installation (sourced by
# package_test and install_test): an overlay of this machine's / with an
# empty upper layer on a private tmpfs, in private mount, process and
# network namespaces. The machine's Debian with its libraries and its dpkg
# database, whose every change lands in the upper layer and vanishes with
# the namespaces, whatever happens; the PID namespace ends every process
# that an installed service starts when the test's inner half ends, and the
# network namespace (its loopback only) keeps the service off the network.
# What was written into the root is therefore the upper layer itself, and
# "nothing left behind" means: no entry there that the machine's / does not
# have, and no file of / deleted.
#
# The caller defines fail MESSAGE.

# The outer half: needs root (skipped, 77, otherwise); runs SCRIPT again
# as `SCRIPT --inside PRODUCT WORK ARGS...` inside the namespaces, with WORK
# a directory of its own on disk, removed afterwards.
throwaway_root_enter() { # SCRIPT NAME PRODUCT [ARGS...]
  local script="$1" name="$2" product="$3"
  shift 3
  if [[ "$(id -u)" != 0 ]]; then
    echo "$name: needs root (a private root with mounts); skipped"
    exit 77
  fi
  work="$(mktemp -d "/tmp/zedeviv-$name.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  unshare --mount --pid --net --fork --propagation private "$script" --inside "$product" "$work" \
    "$@"
  exit $?
}

# The inner half: the root at $root, the upper layer at $ns/up, the sources
# ($sources, read-only) and the product build ($product, an overlay of its
# own so that what is written there, an install manifest, vanishes too) at
# their own paths, the loopback up.
throwaway_root_setup() { # PRODUCT WORK
  product="$(cd "$1" && pwd)"
  work="$2"
  ns="$work/ns"
  mkdir -p "$ns"
  mount -t tmpfs -o mode=0755 zedeviv-test-root "$ns"
  mkdir -p "$ns/up" "$ns/wk" "$ns/root"
  root="$ns/root"
  mount -t overlay zedeviv-test-root -o "lowerdir=/,upperdir=$ns/up,workdir=$ns/wk" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs -o ro sysfs "$root/sys"
  mount -t tmpfs -o mode=0755 run "$root/run"
  # /tmp of the root is a directory of the test's own on disk (a package's
  # staging tree is large).
  mkdir -p "$work/tmp"
  chmod 1777 "$work/tmp"
  mount --bind "$work/tmp" "$root/tmp"
  mount --rbind /dev "$root/dev"
  mount -o remount,bind,ro "$root/dev"
  # The sources that the install rules name (the copyright, lintian's
  # overrides) at their own path, read-only: under /tmp the root would not
  # show them.
  sources="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  mkdir -p "$root$sources"
  mount --bind "$sources" "$root$sources"
  mount -o remount,bind,ro "$root$sources"
  # The product build at its own path (it may be on a file system of its
  # own, or under /tmp), what is written there kept apart.
  mkdir -p "$root$product" "$ns/build-up" "$ns/build-wk"
  mount -t overlay zedeviv-test-build \
    -o "lowerdir=$product,upperdir=$ns/build-up,workdir=$ns/build-wk" "$root$product"
  ip link set lo up 2>/dev/null || true
}

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# What the root has that the machine's / has not (new entries) and what of
# / it lost (whiteouts), one per line.
changes() {
  (cd "$ns/up" && find . -mindepth 1 -printf '%y %P\n') | while read -r type path; do
    if [[ "$type" == c ]] && [[ "$(stat -c %t:%T "$ns/up/$path")" == 0:0 ]]; then
      echo "deleted /$path"
    elif [[ ! -e "/$path" && ! -L "/$path" ]]; then
      echo "new /$path"
    fi
  done | sort
}

# The state that expect_clean compares with.
remember_clean() { before="$(changes)"; }

# The differences from the remembered root, other than those of the paths
# that ALLOWED (an extended regular expression of whole paths) matches, and
# those of man-db's cache, which its trigger (run by dpkg for any package
# with a manual page) and `man` itself keep up to date: the machine's, not
# the product's.
expect_clean() { # WHEN [ALLOWED]
  local now extra gone allowed="/var/cache/man(/.*)?"
  now="$(changes)"
  extra="$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$now"))"
  if [[ -n "${2:-}" ]]; then allowed="$allowed|$2"; fi
  extra="$(grep -Ev "^(new|deleted) ($allowed)$" <<<"$extra" || true)"
  gone="$(comm -23 <(printf '%s\n' "$before") <(printf '%s\n' "$now"))"
  [[ -z "$extra" && -z "$gone" ]] ||
    fail "$1 left the root changed:"$'\n'"$(printf '%s\n' "$extra" "${gone:+(gone) $gone}")"
}
