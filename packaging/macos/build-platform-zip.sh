#!/usr/bin/env bash
# Builds the release from a build of ours: the application bundle, its zip archive and the release
# manifest beside it, where publishing and remake expect them.
#
# Usage: packaging/macos/build-platform-zip.sh [BUILD_DIR[:BUILD_DIR...] [DIST_DIR]]
#   BUILD_DIR  a build holding zvm-connector-installer and zvm-connector (default: build/release).
#              Several macOS builds, one per architecture, joined with ":" (build/arm64:build/x86_64)
#              make one universal program of each pair (lipo -create; llvm-lipo off a Mac).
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
# A macOS program (Mach-O) that loads anything macOS does not ship is refused
# (packaging/macos/check-macos-dylibs): build it with -DZVM_STATIC_LIBRARIES=ON.
#
# Wherever a codesign program is found (on macOS always) both programs and then the app are signed
# with the hardened runtime, as notarization requires: with the identity ZVM_CODESIGN_IDENTITY names
# and a secure timestamp, or ad hoc ("-") when it is not set. A named identity without codesign fails.
# Every copy of the installer carries one code identity: the app's executable (signed with the
# bundle) and Contents/MacOS/zvm-connector-installer, the copy install places under runtime/, are
# both signed with the identifier CFBundleIdentifier names and the same identity, so they share one
# designated requirement. The keychain item, created by whichever copy ran install, then trusts the
# copy that reads it at every login.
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
app_name="Zorvanmire Connector"

fail() {
  echo "build-platform-zip.sh: $*" >&2
  exit 1
}

IFS=: read -r -a builds <<<"${1:-$top/build/release}"
for i in "${!builds[@]}"; do
  builds[i]=$(cd "${builds[i]}" && pwd) || fail "no build folder ${builds[i]}"
done
build=${builds[0]}
dist=${2:-$top/dist}
case $dist in /*) ;; *) dist=$PWD/$dist ;; esac  # the zip is written from inside the stage

# Whether file $1 is a Mach-O program, thin or universal (by its first four bytes).
is_macho() {
  case $(od -An -tx1 -N4 "$1" | tr -d ' \n') in
    cffaedfe | cefaedfe | feedfacf | feedface | cafebabe | bebafeca) return 0 ;;
    *) return 1 ;;
  esac
}
lipo_tool() {
  local tool
  for tool in lipo llvm-lipo llvm-lipo-16 llvm-lipo-14; do
    command -v "$tool" >/dev/null 2>&1 && { echo "$tool"; return 0; }
  done
  fail "lipo is missing (on Linux: Debian's llvm package has llvm-lipo)"
}

# A CMake cache variable of the build, or the default given.
cached_setting() {
  local value=""
  [ -f "$build/CMakeCache.txt" ] && value=$(sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt")
  echo "${value:-$2}"
}

for program in zvm-connector-installer zvm-connector; do
  for b in "${builds[@]}"; do
    [ -f "$b/$program" ] && [ -x "$b/$program" ] ||
      fail "$b/$program is missing; build first (cmake --preset release && cmake --build --preset release)"
  done
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# The programs to package: a build's own, or one universal program from the builds of each
# architecture.
programs=$stage/programs
mkdir -p "$programs"
for program in zvm-connector-installer zvm-connector; do
  if [ ${#builds[@]} -eq 1 ]; then
    cp "$build/$program" "$programs/$program"
  else
    for b in "${builds[@]}"; do
      is_macho "$b/$program" || fail "$b/$program is not a macOS program; a universal archive joins macOS builds"
    done
    inputs=()
    for b in "${builds[@]}"; do inputs+=("$b/$program"); done
    "$(lipo_tool)" -create -output "$programs/$program" "${inputs[@]}" ||
      fail "lipo could not join ${inputs[*]}"
  fi
done

if is_macho "$programs/zvm-connector-installer"; then
  architectures=$("$(lipo_tool)" -archs "$programs/zvm-connector-installer") ||
    fail "cannot read the architectures of $build/zvm-connector-installer"
  "$top/packaging/macos/check-macos-dylibs" "$programs/zvm-connector-installer" "$programs/zvm-connector" ||
    fail "a program loads a library macOS does not ship; build with -DZVM_STATIC_LIBRARIES=ON"
elif [ "$(uname -s)" = Darwin ]; then
  fail "$build/zvm-connector-installer is not a macOS program"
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

contents="$stage/$app_name.app/Contents"
mkdir -p "$contents/MacOS"
install -m 0755 "$programs/zvm-connector-installer" "$contents/MacOS/$app_name"
install -m 0755 "$programs/zvm-connector-installer" "$contents/MacOS/zvm-connector-installer"
install -m 0755 "$programs/zvm-connector" "$contents/MacOS/zvm-connector"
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
  # Inside out: the programs first, then the bundle, whose signature covers them. The bundle's
  # executable takes the bundle's identifier; the installer copy is given the same one.
  installer_identifier=$bundle_id_prefix.connector
  codesign "${sign_options[@]}" --identifier "$installer_identifier" "$contents/MacOS/zvm-connector-installer" ||
    fail "codesign failed for $app_name.app/Contents/MacOS/zvm-connector-installer"
  codesign "${sign_options[@]}" --identifier "$bundle_id_prefix.zvm-connector" "$contents/MacOS/zvm-connector" ||
    fail "codesign failed for $app_name.app/Contents/MacOS/zvm-connector"
  codesign "${sign_options[@]}" --identifier "$installer_identifier" "$stage/$app_name.app" ||
    fail "codesign failed for $app_name.app"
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
