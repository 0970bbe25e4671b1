#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and builds and runs a program
# outside the tree against it, through pkg-config only.
set -euo pipefail
build=${1:?usage: check-install.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name markwel.pc -print -quit)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
for program in markwelder markdetect markpack marktoken; do
  test -x "$prefix/bin/$program" || { echo "bin/$program missing"; exit 1; }
done

cat > "$prefix/app.cpp" <<'APP'
#include <markwel/markwel.h>
#include <cstdio>
int main()
{
    quor::Configuration* conf = quor::Configuration::getInstance();
    quor::IEmbedder* embedder = quor::CreateEmbedderImplement(quor::MarkSymbol0);
    const int status = embedder->init();
    quor::DestroyEmbedderImplement(embedder);
    std::printf("pairs=%zu init=%d\n", conf->symbolPairs.size(), status);
    return status == 0 && conf->symbolPairs.size() == 3 ? 0 : 1;
}
APP
g++ -std=c++20 -Wall -Werror "$prefix/app.cpp" -o "$prefix/app" $(pkg-config --cflags --libs markwel)
LD_LIBRARY_PATH="$libdir" "$prefix/app"
readelf -d "$libdir/libmarkwel.so" | grep -q 'SONAME.*libmarkwel.so.1' || { echo "soname missing"; exit 1; }
for program in markwelder markdetect; do
  readelf -d "$prefix/bin/$program" | grep -q 'R.*PATH.*\$ORIGIN/../lib' || { echo "rpath of $program missing"; exit 1; }
done
echo "install check passed"
