#!/usr/bin/env bash
# The release rebuilds byte for byte: this tree's last commit, cloned twice
# into folders of different depth, released a few seconds apart, gives the
# same files with the same SHA256SUMS. Only what is committed takes part.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git clone --quiet "$top" "$work/a"
git clone --quiet "$top" "$work/b/deeper/still"
"$work/a/tools/release" "$work/out-a" >/dev/null
sleep 2
"$work/b/deeper/still/tools/release" "$work/out-b" >/dev/null

cat "$work/out-a/SHA256SUMS"
# Exactly the release files, each listed once.
expected="Quindarel-1.0.0.0-Linux-aarch64.tar.gz
Quindarel-1.0.0.0-Linux-armv7l.tar.gz
Quindarel-1.0.0.0-Linux-i686.tar.gz
Quindarel-1.0.0.0-Linux-ppc64le.tar.gz
Quindarel-1.0.0.0-Linux-riscv64.tar.gz
Quindarel-1.0.0.0-Linux-s390x.tar.gz
Quindarel-1.0.0.0-Linux-x86_64.tar.gz
Quindarel-1.0.0.0-Windows.zip
SHA256SUMS
quindarel-1.0.0.0-1.aarch64.rpm
quindarel-1.0.0.0-1.x86_64.rpm
quindarel_1.0.0.0_amd64.deb
quindarel_1.0.0.0_arm64.deb"
listed=$(cd "$work/out-a" && LC_ALL=C ls)
if [ "$listed" != "$expected" ]; then
    echo "release: the files are not the release's:"; echo "$listed"; exit 1
fi
(cd "$work/out-a" && sha256sum --check --quiet SHA256SUMS)
if ! diff "$work/out-a/SHA256SUMS" "$work/out-b/SHA256SUMS"; then
    echo "release: two builds of one commit differ"
    exit 1
fi
echo "release: two builds of one commit agree"
