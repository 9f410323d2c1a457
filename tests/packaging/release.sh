#!/usr/bin/env bash
# The release rebuilds byte for byte from its own source: a clone of this
# tree's last commit is released, and the source archive of that release,
# unpacked with new time stamps into a folder of another depth, with no git
# and no SOURCE_DATE_EPOCH, releases the same SHA256SUMS. Only what is committed
# takes part, and SHA256SUMS lists the release and nothing else in its folder.
set -euo pipefail
unset SOURCE_DATE_EPOCH
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=Quindarel-1.0.0.0-Source

git clone --quiet "$top" "$work/a"
# What is not committed, staged or not, a change or a new file, stays out.
echo "not committed" >>"$work/a/README.md"
echo "not committed" >"$work/a/new-file"
git -C "$work/a" add new-file
mkdir "$work/out-a"
echo "not a release file" >"$work/out-a/other"
"$work/a/tools/release" "$work/out-a" >/dev/null

# The archive holds the commit's files, its time, and nothing else.
git -C "$work/a" archive --prefix="$name/" HEAD | tar -x -C "$work"
b=$work/b/deeper/still
mkdir -p "$b"
# Unpacked as another owner would, with other modes and time stamps: none
# of them may reach the rebuilt archive.
(umask 077 && tar -xzf "$work/out-a/$name.tar.gz" -C "$b" --touch --no-same-owner \
    --no-same-permissions)
[ "$(id -u)" -ne 0 ] || chown -R 1:1 "$b"
if ! diff -r --exclude=MANIFEST --exclude=SOURCE_DATE_EPOCH "$work/$name" "$b/$name"; then
    echo "release: the source archive is not the commit's files"; exit 1
fi
if [ "$(cat "$b/$name/SOURCE_DATE_EPOCH")" != "$(git -C "$work/a" log -1 --format=%ct)" ]; then
    echo "release: the source archive does not record the commit's time"; exit 1
fi
# In order as tar sorts them, each folder's names compared byte for byte.
if ! tar -tzf "$work/out-a/$name.tar.gz" | tr / '\001' | LC_ALL=C sort -c; then
    echo "release: the source archive's entries are not in order"; exit 1
fi
# A SOURCE_DATE_EPOCH that is set wins over the commit's time.
SOURCE_DATE_EPOCH=86400 "$work/a/tools/source-archive" "$work/epoch" >/dev/null 2>&1
if TZ=UTC tar -tvzf "$work/epoch/$name.tar.gz" --numeric-owner --full-time |
    grep -v ' 0/0 .* 1970-01-02 00:00:00 '; then
    echo "release: these entries have not owner 0/0 and the time SOURCE_DATE_EPOCH gives"; exit 1
fi

# A git that fails, and tells, wherever it is asked.
mkdir "$work/no-git"
printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$work/git-called" >"$work/no-git/git"
chmod +x "$work/no-git/git"
PATH="$work/no-git:$PATH" "$b/$name/tools/release" "$work/out-b" >/dev/null
if [ -e "$work/git-called" ]; then
    echo "release: the source archive's release asked git:"; cat "$work/git-called"; exit 1
fi

cat "$work/out-a/SHA256SUMS"
# Exactly the release files, each listed once.
expected="Quindarel-1.0.0.0-Linux-aarch64.tar.gz
Quindarel-1.0.0.0-Linux-armv7l.tar.gz
Quindarel-1.0.0.0-Linux-i686.tar.gz
Quindarel-1.0.0.0-Linux-ppc64le.tar.gz
Quindarel-1.0.0.0-Linux-riscv64.tar.gz
Quindarel-1.0.0.0-Linux-s390x.tar.gz
Quindarel-1.0.0.0-Linux-x86_64.tar.gz
Quindarel-1.0.0.0-Source.tar.gz
Quindarel-1.0.0.0-Windows.zip
quindarel-1.0.0.0-1.aarch64.rpm
quindarel-1.0.0.0-1.x86_64.rpm
quindarel_1.0.0.0_amd64.deb
quindarel_1.0.0.0_arm64.deb"
listed=$(cut -d' ' -f3- "$work/out-a/SHA256SUMS")
if [ "$listed" != "$expected" ]; then
    echo "release: SHA256SUMS does not list the release's files:"; echo "$listed"; exit 1
fi
(cd "$work/out-a" && sha256sum --check --quiet SHA256SUMS)
if ! diff "$work/out-a/SHA256SUMS" "$work/out-b/SHA256SUMS"; then
    echo "release: the release and the one rebuilt from its source archive differ"
    exit 1
fi
echo "release: the release and the one rebuilt from its source archive agree"
