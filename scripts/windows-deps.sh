#!/usr/bin/env bash
# Builds the libraries that the Windows programs link and that Debian does not ship for mingw-w64:
# OpenSSL and libsodium from Debian's own source packages of the versions installed on this machine,
# and GoogleTest from Debian's `googletest` sources, all as static libraries for x86_64-w64-mingw32.
#
# Each library lands in its own folder of a cache outside the checkout, named after the source
# version, so a second run (or a second checkout) finds it and takes seconds:
#   ${TILARA_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tilara-windows}/<package>-<version>/
# The file deps.cmake in the cache root names the folders for cmake/mingw-w64.cmake.
#
# Needs the packages that `TILARA_SETUP_WINDOWS=1 scripts/setup.sh` installs. When apt knows no
# source entries yet, a deb-src entry is added for each Debian archive that the machine already
# uses for its binary packages (read from apt's own configuration; this needs root or sudo).
set -euo pipefail

cache_root=${TILARA_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tilara-windows}
host=x86_64-w64-mingw32
jobs=${TILARA_JOBS:-2}
nice_cmd=(nice -n 10)
script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
toolchain=$script_dir/../cmake/mingw-w64.cmake

mkdir -p "$cache_root"
# A failed or interrupted run leaves no half-built folder behind.
trap 'rm -rf "$cache_root"/build.$$.*' EXIT

log() { printf 'windows-deps: %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# A folder name may not carry an epoch's colon on every file system.
version_dir() {
  printf '%s-%s' "$1" "${2//:/_}"
}

# Writes deb-src stanzas mirroring the enabled deb entries for this release (deb822 and one-line
# forms), so `apt-get source` fetches from the archive the machine already trusts.
add_source_entries() {
  local codename list=/etc/apt/sources.list.d/tilara-deb-src.sources tmp
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { log "cannot tell this system's release"; return 1; }
  tmp=$(mktemp)
  {
    shopt -s nullglob
    for f in /etc/apt/sources.list.d/*.sources; do
      [ "$f" = "$list" ] && continue
      awk -v codename="$codename" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && enabled != "no" && suites_ok) {
            print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites
            print "Components: " comps
            if (signed != "") print "Signed-By: " signed
            print ""
          }
          types = uris = suites = comps = signed = enabled = ""; suites_ok = 0
        }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        {
          key = $1; sub(/:$/, "", key); val = $0; sub(/^[^:]*:[[:space:]]*/, "", val)
          if (key == "Types") types = val
          else if (key == "URIs") uris = val
          else if (key == "Components") comps = val
          else if (key == "Signed-By") signed = val
          else if (key == "Enabled") enabled = tolower(val)
          else if (key == "Suites") {
            suites = val; n = split(val, s, /[[:space:]]+/)
            for (i = 1; i <= n; i++)
              if (s[i] == codename || index(s[i], codename "-") == 1) suites_ok = 1
          }
        }
        END { flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk -v codename="$codename" '
        $1 == "deb" {
          i = 2; opts = ""
          if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
          uri = $i; suite = $(i + 1); comps = ""
          for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
          if (suite != codename && index(suite, codename "-") != 1) next
          sub(/^ \[/, "", opts); sub(/\]$/, "", opts)
          signed = ""
          if (match(opts, /signed-by=[^ ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
          print "Types: deb-src"; print "URIs: " uri; print "Suites: " suite
          print "Components: " comps
          if (signed != "") print "Signed-By: " signed
          print ""
        }' "$f"
    done
  } > "$tmp"
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    log "no Debian archive for $codename found in apt's sources"
    return 1
  fi
  log "adding source entries for the archives already in use: $list"
  as_root install -m 0644 "$tmp" "$list"
  rm -f "$tmp"
  as_root apt-get update -qq
}

# Makes sure apt knows source packages, adding the entries when it knows none.
ensure_sources() {
  if [ -z "$(apt-cache showsrc --only-source libsodium 2>/dev/null)" ]; then
    add_source_entries
  fi
}

# The source versions worth trying for source package $1 whose binary package $2 is installed:
# the installed one first, then what the archive offers, newest first (an archive may keep only
# the newest update, and a mirror may lack some pools).
candidate_versions() {
  local pkg=$1 bin=$2 installed offered
  installed=$(dpkg-query -W -f='${source:Version}' "$bin")
  offered=$(apt-cache showsrc --only-source "$pkg" | awk '/^Version:/ { print $2 }' |
    sort -u | sort -r -V)
  printf '%s\n' "$installed"
  printf '%s\n' "$offered" | grep -vxF "$installed" || true
}

# Sets $picked to the version to build and leaves its unpacked source in the current folder,
# unless a version is cached already ($cached=1). Arguments: source package, binary package.
pick_and_fetch() {
  local pkg=$1 bin=$2 v installed
  installed=$(dpkg-query -W -f='${source:Version}' "$bin")
  mapfile -t candidates < <(candidate_versions "$pkg" "$bin")
  cached=0
  for v in "${candidates[@]}"; do
    if [ -f "$cache_root/$(version_dir "$pkg" "$v")/.complete" ]; then
      picked=$v; cached=1; return
    fi
  done
  for v in "${candidates[@]}"; do
    if apt-get source --only-source "$pkg=$v" >apt-source.log 2>&1; then
      picked=$v
      [ "$v" = "$installed" ] || log "$pkg $installed cannot be fetched; building $v instead"
      return
    fi
  done
  cat apt-source.log >&2
  log "no source of $pkg could be fetched"
  return 1
}

# Builds Debian's source package $1 (of the installed binary package $2) with the function $3,
# which runs in the unpacked source folder and installs into the folder it is given. Sets
# versions[$1] to the version built or found in the cache.
declare -A versions
build_source_package() {
  local pkg=$1 bin=$2 build=$3 prefix work start
  start=$SECONDS
  work=$(mktemp -d "$cache_root/build.$$.XXXXXX")
  cd "$work"
  pick_and_fetch "$pkg" "$bin"
  cd - >/dev/null
  versions[$pkg]=$picked
  prefix=$cache_root/$(version_dir "$pkg" "$picked")
  if [ "$cached" = 1 ]; then
    rm -rf "$work"
    log "$pkg $picked: cached"
    return
  fi
  rm -rf "$prefix"
  (cd "$work"/"$pkg"-*/ && "$build" "$prefix")
  rm -rf "$work"
  touch "$prefix/.complete"
  log "$pkg $picked: built in $((SECONDS - start)) s"
}

# Static libraries only; the programs load no engines or providers from disk.
openssl_build() {
  "${nice_cmd[@]}" ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$1" \
    --libdir=lib no-shared no-tests no-module no-dso no-engine no-legacy \
    -DOPENSSL_NO_CAPIENG >configure.log
  "${nice_cmd[@]}" make -s -j"$jobs" build_libs >build.log 2>&1 || { tail -40 build.log; exit 1; }
  "${nice_cmd[@]}" make -s install_dev >install.log 2>&1 || { tail -40 install.log; exit 1; }
}

libsodium_build() {
  # Debian's source carries no generated configure script; Debian's build makes it the same way.
  [ -x configure ] || "${nice_cmd[@]}" autoreconf -fi >autoreconf.log 2>&1 ||
    { tail -20 autoreconf.log; exit 1; }
  "${nice_cmd[@]}" ./configure --host=$host --prefix="$1" --disable-shared --enable-static \
    --disable-dependency-tracking >configure.log
  "${nice_cmd[@]}" make -s -j"$jobs" >build.log 2>&1 || { tail -40 build.log; exit 1; }
  "${nice_cmd[@]}" make -s install >install.log 2>&1 || { tail -40 install.log; exit 1; }
}

build_googletest() {
  local version prefix work start
  version=$(dpkg-query -W -f='${Version}' googletest)
  prefix=$cache_root/$(version_dir googletest "$version")
  if [ -f "$prefix/.complete" ]; then log "googletest $version: cached"; return; fi
  start=$SECONDS
  work=$(mktemp -d "$cache_root/build.$$.XXXXXX")
  rm -rf "$prefix"
  "${nice_cmd[@]}" cmake -S /usr/src/googletest -B "$work" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_force_shared_crt=ON >"$work.configure.log" || { cat "$work.configure.log"; exit 1; }
  "${nice_cmd[@]}" cmake --build "$work" -j"$jobs" >"$work.build.log" ||
    { tail -40 "$work.build.log"; exit 1; }
  cmake --install "$work" >/dev/null
  rm -rf "$work" "$work".*.log
  touch "$prefix/.complete"
  log "googletest $version: built in $((SECONDS - start)) s"
}

# nlohmann/json is headers only: a copy beside the libraries keeps Linux's /usr/include out of
# the cross build's search paths.
stage_json() {
  local version prefix
  version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  prefix=$cache_root/$(version_dir nlohmann-json "$version")
  if [ -f "$prefix/.complete" ]; then return; fi
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  touch "$prefix/.complete"
}

total_start=$SECONDS
ensure_sources
stage_json
build_source_package openssl libssl-dev openssl_build
build_source_package libsodium libsodium-dev libsodium_build
build_googletest

# The one file the toolchain reads: where this machine's versions of the libraries are.
deps=$cache_root/deps.cmake
{
  printf '# Written by scripts/windows-deps.sh; the folders of the current source versions.\n'
  printf 'set(TILARA_WINDOWS_OPENSSL "%s")\n' \
    "$cache_root/$(version_dir openssl "${versions[openssl]}")"
  printf 'set(TILARA_WINDOWS_SODIUM "%s")\n' \
    "$cache_root/$(version_dir libsodium "${versions[libsodium]}")"
  printf 'set(TILARA_WINDOWS_JSON "%s")\n' \
    "$cache_root/$(version_dir nlohmann-json "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)")"
  printf 'set(TILARA_WINDOWS_GTEST "%s")\n' \
    "$cache_root/$(version_dir googletest "$(dpkg-query -W -f='${Version}' googletest)")"
} > "$deps.tmp"
mv "$deps.tmp" "$deps"
log "ready in $((SECONDS - total_start)) s: $deps"
