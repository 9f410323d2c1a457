#!/usr/bin/env bash
# The release rebuilds byte for byte from its own source: a clone of this
# tree's last commit is released under umask 022, and the source archive of
# that release, unpacked with fresh time stamps, other modes and another
# owner into a folder of another depth, released again under umask 077 with
# no git and no SOURCE_DATE_EPOCH, gives the same SHA256SUMS. Only what is
# committed takes part, and SHA256SUMS lists the release and nothing else in
# its folder. The second release is signed, with a throwaway key: the
# signatures check out, a changed file fails them, and with its RPMs'
# signatures removed it is the first, unsigned one, byte for byte.
set -euo pipefail
unset SOURCE_DATE_EPOCH
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
# The key ring is the test's own. Its agent, which gpg starts in a session
# of its own, is stopped with it, and the folder that gpg makes for the
# agent's sockets under /run/user/UID, where there is one, is removed.
export GNUPGHOME=$work/gnupg
trap '[ ! -d "$GNUPGHOME" ] || { gpgconf --kill all; gpgconf --remove-socketdir 2>/dev/null; }
    rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
name=Quindarel-1.0.0.0-Source

git clone --quiet "$top" "$work/a"
# What is not committed, staged or not, a change or a new file, stays out.
echo "not committed" >>"$work/a/README.md"
echo "not committed" >"$work/a/new-file"
git -C "$work/a" add new-file
mkdir "$work/out-a"
echo "not a release file" >"$work/out-a/other"
# An earlier release's signature, which an unsigned release removes.
echo "an earlier signature" >"$work/out-a/SHA256SUMS.asc"
(umask 022 && "$work/a/tools/release" "$work/out-a" >/dev/null 2>"$work/a.err") ||
    { cat "$work/a.err" >&2; exit 1; }
cat "$work/a.err" >&2
if ! grep -qx 'release: no --key given: SHA256SUMS and the RPMs are not signed' "$work/a.err"; then
    echo "release: a release without a key does not say that it is not signed"; exit 1
fi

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
# Keys of a fast kind, made at once, with no passphrase. The one named is
# not gpg's default, the first secret key in the ring: each signature must
# be the named key's, not whichever gpg or rpmsign would pick.
mkdir -m 700 "$GNUPGHOME"
for user in 'Quindarel other key' 'Quindarel release test'; do
    gpg --batch --quiet --passphrase '' --quick-gen-key "$user" ed25519 sign never 2>/dev/null
done
first_key() { gpg --with-colons --list-secret-keys "$@" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'; }
fingerprint=$(first_key 'Quindarel release test')
if [ "$(first_key)" = "$fingerprint" ]; then
    echo "release: the named key is the key ring's first, which proves nothing"; exit 1
fi
# A key that is not in the ring is refused before anything is built, with
# status 2: a cmake in its way tells if it was run.
mkdir "$work/no-cmake"
printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$work/cmake-called" >"$work/no-cmake/cmake"
chmod +x "$work/no-cmake/cmake"
status=0
PATH="$work/no-cmake:$PATH" "$top/tools/release" --key 'Quindarel no such key' "$work/out-none" \
    >/dev/null 2>"$work/none.err" || status=$?
if [ "$status" -ne 2 ] || [ -e "$work/cmake-called" ] || [ -e "$work/out-none" ]; then
    cat "$work/none.err" >&2
    echo "release: a key not in the key ring ended in $status, not 2 before any build"; exit 1
fi
# The most private umask a user may have: the modes that the packagers
# record must come from tools/release, not from whoever runs it.
(umask 077 && PATH="$work/no-git:$PATH" "$b/$name/tools/release" --key "$fingerprint" \
    "$work/out-b" >/dev/null 2>"$work/b.err") || { cat "$work/b.err" >&2; exit 1; }
cat "$work/b.err" >&2
if grep 'not signed' "$work/b.err"; then
    echo "release: a release with a key says that it is not signed"; exit 1
fi
if [ -e "$work/git-called" ]; then
    echo "release: the source archive's release asked git:"; cat "$work/git-called"; exit 1
fi

cat "$work/out-a/SHA256SUMS"
# Exactly the release files, each listed once. Written out rather than
# derived from CMakePresets.json, which tools/release builds from: a preset
# dropped from there by mistake must fail here, not drop its file from the
# expectation too.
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
for out in out-a out-b; do
    held=$(ls "$work/$out")
    case $out in
        out-a) want=$(printf '%s\n' "$expected" SHA256SUMS other | LC_ALL=C sort) ;;
        out-b) want=$(printf '%s\n' "$expected" SHA256SUMS SHA256SUMS.asc | LC_ALL=C sort) ;;
    esac
    if [ "$(printf '%s\n' "$held" | LC_ALL=C sort)" != "$want" ]; then
        echo "release: $out holds:"; echo "$held"; exit 1
    fi
done

# Signed, the release is the unsigned one but for its signatures: every
# other file the same, each RPM the same with its signature removed, and
# SHA256SUMS over the files as they are, signed RPMs included.
mapfile -t files <<<"$expected"
# An RPM that was never signed is refused as such, for every machine: status
# 1, nothing written. rpm 4.18's --delsign rewrites the lead of one for
# another machine than its own (aarch64), so that it changes even an
# unsigned RPM.
for file in "${files[@]}"; do
    case $file in *.rpm) ;; *) continue ;; esac
    status=0
    "$top/tools/unsigned-rpm" "$work/out-a/$file" "$work/out-a/$file" "$work/never-signed.rpm" \
        2>/dev/null || status=$?
    if [ "$status" -ne 1 ] || [ -e "$work/never-signed.rpm" ]; then
        echo "release: tools/unsigned-rpm took the unsigned $file for a signed one (status $status)"
        exit 1
    fi
done
mkdir "$work/out-b-unsigned"
for file in "${files[@]}"; do
    case $file in
        *.rpm) "$top/tools/unsigned-rpm" "$work/out-b/$file" "$work/out-a/$file" \
            "$work/out-b-unsigned/$file" || { echo "release: $file is not a signed RPM"; exit 1; } ;;
        *) cp "$work/out-b/$file" "$work/out-b-unsigned/" ;;
    esac
done
if ! diff "$work/out-a/SHA256SUMS" <(cd "$work/out-b-unsigned" && sha256sum "${files[@]}"); then
    echo "release: the release and the one rebuilt from its source archive under umask 077 differ"
    exit 1
fi
if ! diff <(cd "$work/out-b" && sha256sum "${files[@]}") "$work/out-b/SHA256SUMS"; then
    echo "release: SHA256SUMS of the signed release does not list its files as they are"; exit 1
fi
echo "release: the release and the one rebuilt from its source archive under umask 077 agree"

# Each signature checks out, made by the throwaway key, and fails once one
# byte of what it signs has changed: in SHA256SUMS, in an RPM's header (its
# summary) and in its payload (its last byte).
flip() {  # FILE OFFSET: the byte there with its lowest bit flipped
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1")
    printf '%b' "\\0$(printf %03o $((byte ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
if [ "$(head -n 1 "$work/out-b/SHA256SUMS.asc")" != "-----BEGIN PGP SIGNATURE-----" ]; then
    echo "release: SHA256SUMS.asc is not an ASCII-armoured signature"; exit 1
fi
if ! verified=$(gpg --status-fd 1 --verify "$work/out-b/SHA256SUMS.asc" "$work/out-b/SHA256SUMS" \
    2>/dev/null) || ! grep -q "^\[GNUPG:\] VALIDSIG $fingerprint " <<<"$verified"; then
    echo "release: SHA256SUMS.asc is not the throwaway key's signature of SHA256SUMS"; exit 1
fi
cp "$work/out-b/SHA256SUMS" "$work/changed-SHA256SUMS"
flip "$work/changed-SHA256SUMS" 0
if gpg --verify "$work/out-b/SHA256SUMS.asc" "$work/changed-SHA256SUMS" 2>/dev/null; then
    echo "release: SHA256SUMS.asc holds for a SHA256SUMS with one byte changed"; exit 1
fi
# rpm reads the key from a database of the test's own.
rpmdb=(--dbpath "$work/rpmdb")
rpm "${rpmdb[@]}" --initdb
gpg --armor --export "$fingerprint" >"$work/key.asc"
rpmkeys "${rpmdb[@]}" --import "$work/key.asc"
for file in "${files[@]}"; do
    case $file in *.rpm) ;; *) continue ;; esac
    checked=$(rpm "${rpmdb[@]}" -K "$work/out-b/$file") ||
        { echo "$checked"; echo "release: rpm -K refuses the signed $file"; exit 1; }
    if [ "$checked" != "$work/out-b/$file: digests signatures OK" ]; then
        echo "$checked"; echo "release: $file is not signed"; exit 1
    fi
    summary=$(grep -obUa "Show a file's size" "$work/out-b/$file" | head -n 1 | cut -d: -f1)
    for at in "$summary" $(($(stat -c %s "$work/out-b/$file") - 1)); do
        cp "$work/out-b/$file" "$work/changed.rpm"
        flip "$work/changed.rpm" "$at"
        if rpm "${rpmdb[@]}" -K "$work/changed.rpm" >/dev/null 2>&1; then
            echo "release: rpm -K accepts $file with its byte at $at changed"; exit 1
        fi
    done
done
echo "release: the signatures check out, and fail for a changed file"
