#!/usr/bin/env bash
# Builds the release from a build of ours: the application bundle, its zip archive and the release
# manifest beside it, where publishing and remake expect them.
#
# Usage: packaging/macos/build-platform-zip.sh [BUILD_DIR [DIST_DIR]]
#   BUILD_DIR  a build holding zvm-connector-installer and zvm-connector (default: build/release)
#   DIST_DIR   where dist/ goes (default: dist/ in the source tree)
#
# Result, in DIST_DIR/platform/zvm-basic-connector-macos-ARCH/ (ARCH: the architecture built, arm64
# unless the build's CMAKE_OSX_ARCHITECTURES says otherwise; "universal" for more than one):
#   zvm-basic-connector-macos-ARCH.zip    holding "Zorvanmire Connector.app":
#     Contents/Info.plist
#     Contents/MacOS/Zorvanmire Connector    the installer: opening the bundle runs install
#     Contents/MacOS/zvm-connector-installer
#     Contents/MacOS/zvm-connector
#   manifest.json                         {"schema": "zvm.platform.release.v1", "artifact", "sha256",
#                                          "version"}: the file remake checks the download against
#
# Wherever a codesign program is found (on macOS always) both programs and then the app are signed
# with the hardened runtime, as notarization requires: with the identity ZVM_CODESIGN_IDENTITY names
# and a secure timestamp, or ad hoc ("-") when it is not set. A named identity without codesign fails.
#
# When ZVM_RELEASE_SIGNING_KEY is set (and not blank), the manifest is then signed by the build's
# zvm-release-sign, which reads the key from that variable: the key is handed on through the
# environment only, never on a command line, and is never printed.
#
# On macOS the programs are those of a macOS build; elsewhere the programs built here are packaged
# under the same names (the archive is then for testing the release path, not for Macs). The zip is
# written by CMake (libarchive), which keeps the permission bits, so the programs stay executable.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
dist=${2:-$top/dist}
app_name="Zorvanmire Connector"

fail() {
  echo "build-platform-zip.sh: $*" >&2
  exit 1
}

# A CMake cache variable of the build, or the default given.
cached_setting() {
  local value=""
  [ -f "$build/CMakeCache.txt" ] && value=$(sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt")
  echo "${value:-$2}"
}

if [ "$(uname -s)" = Darwin ]; then
  architectures=$(lipo -archs "$build/zvm-connector-installer") ||
    fail "cannot read the architectures of $build/zvm-connector-installer"
else
  architectures=$(cached_setting CMAKE_OSX_ARCHITECTURES arm64 | tr ';' ' ')
fi
case "$architectures" in
  *" "*) architecture=universal ;;
  *) architecture=$architectures ;;
esac
name=zvm-basic-connector-macos-$architecture
minimum_system=$(cached_setting CMAKE_OSX_DEPLOYMENT_TARGET 11.0)

version=$(sed -n 's/^project(zorvanmire_connector VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in $top/CMakeLists.txt"

bundle_id_prefix=$(cached_setting ZVM_BUNDLE_ID_PREFIX com.zorvanmire)

for program in zvm-connector-installer zvm-connector; do
  [ -f "$build/$program" ] && [ -x "$build/$program" ] ||
    fail "$build/$program is missing; build first (cmake --preset release && cmake --build --preset release)"
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
contents="$stage/$app_name.app/Contents"
mkdir -p "$contents/MacOS"
install -m 0755 "$build/zvm-connector-installer" "$contents/MacOS/$app_name"
install -m 0755 "$build/zvm-connector-installer" "$contents/MacOS/zvm-connector-installer"
install -m 0755 "$build/zvm-connector" "$contents/MacOS/zvm-connector"
cat > "$contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleDevelopmentRegion</key>
  <string>en</string>
  <key>CFBundleExecutable</key>
  <string>$app_name</string>
  <key>CFBundleIdentifier</key>
  <string>$bundle_id_prefix.connector</string>
  <key>CFBundleInfoDictionaryVersion</key>
  <string>6.0</string>
  <key>CFBundleName</key>
  <string>$app_name</string>
  <key>CFBundlePackageType</key>
  <string>APPL</string>
  <key>CFBundleShortVersionString</key>
  <string>$version</string>
  <key>CFBundleVersion</key>
  <string>$version</string>
  <key>LSMinimumSystemVersion</key>
  <string>$minimum_system</string>
</dict>
</plist>
PLIST
chmod 0644 "$contents/Info.plist"

identity=${ZVM_CODESIGN_IDENTITY:-}
if command -v codesign >/dev/null 2>&1; then
  sign_options=(--force --options runtime)
  if [ -n "$identity" ]; then
    sign_options+=(--timestamp --sign "$identity")
  else
    sign_options+=(--sign -)
  fi
  # Inside out: the programs first, then the bundle, whose signature covers them.
  for target in "$contents/MacOS/zvm-connector-installer" "$contents/MacOS/zvm-connector" \
                "$stage/$app_name.app"; do
    codesign "${sign_options[@]}" "$target" || fail "codesign failed for ${target#"$stage/"}"
  done
elif [ "$(uname -s)" = Darwin ] || [ -n "$identity" ]; then
  fail "codesign is missing; it signs the programs"
fi

out="$dist/platform/$name"
mkdir -p "$out"
zip="$out/$name.zip"
rm -f "$zip" "$out/manifest.json"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip "$app_name.app")

if command -v sha256sum >/dev/null; then
  sha256=$(sha256sum "$zip" | cut -d' ' -f1)
else
  sha256=$(shasum -a 256 "$zip" | cut -d' ' -f1)
fi

cat > "$out/manifest.json" <<JSON
{
  "schema": "zvm.platform.release.v1",
  "artifact": "$name.zip",
  "sha256": "$sha256",
  "version": "$version"
}
JSON

echo "zip=$zip"
echo "manifest=$out/manifest.json"
echo "sha256=$sha256"
echo "version=$version"

if [[ "${ZVM_RELEASE_SIGNING_KEY:-}" =~ [^[:space:]] ]]; then
  [ -f "$build/zvm-release-sign" ] && [ -x "$build/zvm-release-sign" ] ||
    fail "$build/zvm-release-sign is missing; build it to sign the release"
  "$build/zvm-release-sign" "$out/manifest.json" || fail "signing $out/manifest.json failed"
fi
