#!/usr/bin/env bash
# Builds the Debian package (make package) and checks it: it holds the binary under /usr/bin and
# nothing else, and its Depends name the shared libraries the binary links.
set -euo pipefail
cd "$(dirname "$0")/.."
make package
deb=$(ls build/release/quarry-lane-relay_*.deb)
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}')
if [ "$files" != "./usr/bin/quarry_lane_relay" ]; then
  echo "check-package: unexpected contents: $files" >&2
  exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libnghttp2-14 libidn2-0 libstdc++6; do
  if [[ "$depends" != *"$lib "* && "$depends" != *"$lib," && "$depends" != *"$lib" ]]; then
    echo "check-package: Depends lacks $lib: $depends" >&2
    exit 1
  fi
done
if [[ "$depends" == *libcurl* ]]; then
  echo "check-package: Depends names libcurl, which the proxy no longer uses: $depends" >&2
  exit 1
fi
echo "check-package: $deb holds /usr/bin/quarry_lane_relay; Depends: $depends"
