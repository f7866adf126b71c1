#!/usr/bin/env bash
# Builds the compiled dependencies of the Windows program (zlib, Expat, libcurl with Schannel,
# libmicrohttpd and GoogleTest) as static 64-bit Windows libraries, from Debian's own source packages and the
# GoogleTest sources Debian ships in /usr/src/googletest; and takes cpp-httplib's single header
# from its source package (Debian's binary package splits it into a header and a Linux library).
#
#   scripts/build-windows-deps.sh     prints the prefix holding include/ and lib/ on its last line
#
# The result is cached outside the clone, under a name derived from the source versions, the
# compiler and this script, and rebuilt only when missing. TESSARUNE_WINDOWS_DEPS_CACHE moves the
# cache (default /var/cache/tessarune-windows-deps). apt's own configuration is left untouched: the
# deb-src list and its indexes live in a private directory.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
cache_root="${TESSARUNE_WINDOWS_DEPS_CACHE:-/var/cache/tessarune-windows-deps}"
triple=x86_64-w64-mingw32
jobs="${TESSARUNE_JOBS:-2}"

for tool in "$triple-gcc-posix" "$triple-g++-posix" cmake ninja dpkg-source make; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh with the Windows packages" >&2; exit 1; }
done
[ -d /usr/src/googletest ] || { echo "missing /usr/src/googletest: install googletest" >&2; exit 1; }

mkdir -p "$cache_root"
apt_dir="$cache_root/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts"
# The same archive as the binary packages, as source: deb822 files keep their URIs and suites.
: > "$apt_dir/deb-src.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  grep -q 'debian' "$f" || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >> "$apt_dir/deb-src.sources"
  echo >> "$apt_dir/deb-src.sources"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list > "$apt_dir/deb-src.list"
fi
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/deb-src.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
cp "$apt_dir/deb-src.sources" "$apt_dir/parts/deb-src.sources"
[ -f "$apt_dir/deb-src.list" ] || : > "$apt_dir/deb-src.list"
mkdir -p "$apt_dir/cache/archives/partial"

# Index refresh at most once a day: the versions pick the cache entry, so a stale index only means
# an older (still Debian) source.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null)" ]; then
  apt-get "${apt_opts[@]}" update -qq >&2
fi

# The archive's index may name versions its pool no longer serves: take the newest that downloads.
source_versions() {
  apt-cache "${apt_opts[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -u -r -V
}

compiler_version="$("$triple-g++-posix" -dumpversion)-$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || true)"
gtest_version="$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)"
declare -A chosen
key_input="$compiler_version gtest=$gtest_version $(sha256sum "$0" | cut -c1-16)"

download_dir="$apt_dir/sources"
mkdir -p "$download_dir"
fetch() { # fetch PKG: downloads the newest version the pool serves; sets chosen[PKG]
  local pkg="$1" v
  for v in $(source_versions "$pkg"); do
    local dsc="$download_dir/${pkg}_${v#*:}.dsc"
    if [ -f "$dsc" ] || (cd "$download_dir" && apt-get "${apt_opts[@]}" source -qq --download-only "$pkg=$v" >/dev/null 2>&1); then
      chosen[$pkg]="$v"
      return 0
    fi
    echo "source $pkg=$v not served, trying an older one" >&2
  done
  echo "could not download source package $pkg" >&2
  return 1
}
for pkg in zlib expat curl libmicrohttpd cpp-httplib; do fetch "$pkg"; done
key_input="$key_input zlib=${chosen[zlib]} expat=${chosen[expat]} curl=${chosen[curl]}"
key_input="$key_input libmicrohttpd=${chosen[libmicrohttpd]}"
key_input="$key_input cpp-httplib=${chosen[cpp-httplib]}"
key="$(printf '%s' "$key_input" | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"

if [ -f "$prefix/.complete" ]; then
  echo "Windows dependencies cached: $key_input" >&2
  echo "$prefix"
  exit 0
fi

echo "Building Windows dependencies: $key_input" >&2
work="$(mktemp -d "$cache_root/build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"

unpack() { # unpack PKG DIR: Debian's source with its patches applied
  local pkg="$1" v="${chosen[$1]}"
  dpkg-source --no-check -x "$download_dir/${pkg}_${v#*:}.dsc" "$work/$2" >/dev/null
}

cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-w64.cmake"
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
              -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF
              -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

# zlib: libcurl's gzip decoding (Accept-Encoding) needs it. Debian's source leaves out zlib's
# Windows makefiles, and the library is a handful of C files: compiled directly.
unpack zlib zlib
zlib_objects=()
for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
         inftrees trees uncompr zutil; do
  "$triple-gcc-posix" -O2 -c "$work/zlib/$c.c" -o "$work/zlib/$c.o"
  zlib_objects+=("$work/zlib/$c.o")
done
mkdir -p "$prefix/lib" "$prefix/include"
"$triple-ar" rcs "$prefix/lib/libz.a" "${zlib_objects[@]}"
install -m 644 -t "$prefix/include" "$work/zlib/zlib.h" "$work/zlib/zconf.h"

# Expat, static: users compile with XML_STATIC.
unpack expat expat
expat_src="$work/expat"
[ -f "$expat_src/expat/CMakeLists.txt" ] && expat_src="$expat_src/expat"
cmake -S "$expat_src" -B "$work/expat-build" "${cmake_common[@]}" \
  -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
  -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_PKGCONFIG=ON >&2
# Debian's patches test "#if XML_DTD == 1", as its configure script defines it; CMake's config
# header defines the switches empty.
sed -i -E 's/^#define (XML_DTD|XML_NS|XML_GE)$/#define \1 1/' "$work/expat-build/expat_config.h"
cmake --build "$work/expat-build" -j"$jobs" >&2
cmake --install "$work/expat-build" >&2

# libcurl: HTTP and HTTPS only, Windows' own TLS (Schannel), zlib, nothing else.
unpack curl curl
cmake -S "$work/curl" -B "$work/curl-build" "${cmake_common[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_ZLIB=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON -DCURL_DISABLE_NEGOTIATE_AUTH=ON \
  -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none >&2
cmake --build "$work/curl-build" -j"$jobs" >&2
cmake --install "$work/curl-build" >&2

# libmicrohttpd: the status listener's server. Plain HTTP only (no TLS, no authentication, no
# form parsing, no upgrade), static, on Windows' own threads and sockets. Debian's tarball ships
# its configure script; the timestamps dpkg-source leaves could make make regenerate it, which
# AM_MAINTAINER_MODE's "missing" wrapper would refuse without autotools: touch the outputs.
unpack libmicrohttpd libmicrohttpd
(
  cd "$work/libmicrohttpd"
  find . -name configure -o -name 'Makefile.in' -o -name aclocal.m4 -o -name 'config.h.in' \
    -o -name 'MHD_config.h.in' | xargs touch
  ./configure --host="$triple" CC="$triple-gcc-posix" --prefix="$prefix" \
    --enable-static --disable-shared --disable-https --without-gnutls --disable-curl \
    --disable-doc --disable-examples --disable-tools --disable-dauth --disable-bauth \
    --disable-postprocessor --disable-httpupgrade --disable-nls >&2
  make -C src/microhttpd -j"$jobs" >&2
  make -C src/microhttpd install >&2
  make -C src/include install >&2
)

# cpp-httplib: the whole library in one header, with Debian's patches applied.
unpack cpp-httplib cpp-httplib
install -m 644 -t "$prefix/include" "$work/cpp-httplib/httplib.h"

# GoogleTest and GoogleMock from the sources Debian ships.
cmake -S /usr/src/googletest -B "$work/gtest-build" "${cmake_common[@]}" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF >&2
cmake --build "$work/gtest-build" -j"$jobs" >&2
cmake --install "$work/gtest-build" >&2

printf '%s\n' "$key_input" > "$prefix/.complete"
echo "$prefix"
