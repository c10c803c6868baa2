#!/usr/bin/env bash
# The Debian package from scripts/package-deb, checked from outside: its name,
# control fields and files with their modes, lintian, its unit, and a real
# install, removal and purge with dpkg into a temporary root, whose agent runs.
#
#   tests/package/deb_test.sh AGENT_BINARY
set -uo pipefail
cd "$(dirname "$0")/../.."

agent="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

version=$("$agent" version)
arch=$(dpkg --print-architecture)
deb=$(scripts/package-deb --binary "$agent" --out "$work/out") || { echo "FAIL: package-deb" >&2; exit 1; }
[ "$deb" = "$work/out/tallywick-agent_${version}_${arch}.deb" ] || fail "package named $deb"

# Control fields and maintainer scripts.
info=$(dpkg-deb --info "$deb")
for want in "Package: tallywick-agent" "Version: $version" "Architecture: $arch" "Depends: libc6 (>= " \
    "init-system-helpers" "Maintainer: "; do
  grep -qF -- " $want" <<<"$info" || fail "--info lacks '$want'"
done
for script in postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script +#!/bin/sh$" <<<"$info" || fail "--info: $script is not an executable sh script"
done

# Files, with their modes and owners.
contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6, $7, $8}' | sed 's/ *$//')
while read -r mode owner path; do
  grep -qxF -- "$mode $owner $path" <<<"$contents" || fail "--contents lacks '$mode $owner $path'"
done <<'WANT'
-rwxr-xr-x root/root ./usr/lib/tallywick-agent/tallywick-agent
lrwxrwxrwx root/root ./usr/bin/tallywick-agent -> ../lib/tallywick-agent/tallywick-agent
-rw-r--r-- root/root ./lib/systemd/system/tallywick-agent.service
-rw-r--r-- root/root ./usr/share/doc/tallywick-agent/copyright
-rw-r--r-- root/root ./usr/share/doc/tallywick-agent/changelog.gz
WANT
# Nothing else, beside the folders leading to these.
others=$(grep -v -e '^d' -e ' \./usr/lib/tallywick-agent/tallywick-agent$' -e ' \./usr/bin/tallywick-agent -> ' \
  -e ' \./lib/systemd/system/tallywick-agent\.service$' -e ' \./usr/share/doc/tallywick-agent/copyright$' \
  -e ' \./usr/share/doc/tallywick-agent/changelog\.gz$' <<<"$contents")
[ -z "$others" ] || fail "unexpected files: $others"

# lintian: no error. Warnings (no manual page) are allowed.
lint=$(lintian "$deb" 2>&1)
if grep -q '^E: ' <<<"$lint"; then fail "lintian: $lint"; fi
echo "$lint"

# Installed for real into a temporary root; the maintainer scripts run with
# DPKG_ROOT, so they enable the unit there and start nothing on this machine.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# Without root, fakeroot lets dpkg give the files to root as it unpacks.
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(fakeroot); fi
dpkg_root() {
  "${as_root[@]}" dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root --log=/dev/null "$@"
}
dpkg_root -i "$deb" >/dev/null 2>&1 || fail "dpkg -i"
[ "$("$root/usr/bin/tallywick-agent" version)" = "$version" ] || fail "installed agent does not run"
[ -L "$root/etc/systemd/system/multi-user.target.wants/tallywick-agent.service" ] || fail "not enabled"
[ "$(stat -c %a "$root/var/lib/tallywick-agent")" = 700 ] || fail "data folder not made owner-only"

# The packaged unit, against the installed agent. systemd only warns about
# what it cannot read, so a clean check says nothing.
sed "s#^ExecStart=\"/#ExecStart=\"$root/#" "$root/lib/systemd/system/tallywick-agent.service" > "$work/tallywick-agent.service"
verify=$(systemd-analyze verify "$work/tallywick-agent.service" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

echo '{}' > "$root/var/lib/tallywick-agent/state.json"
dpkg_root -r tallywick-agent >/dev/null 2>&1 || fail "dpkg -r"
[ ! -e "$root/usr/lib/tallywick-agent/tallywick-agent" ] || fail "agent left after removal"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/tallywick-agent.service" ] || fail "still enabled after removal"
[ -f "$root/var/lib/tallywick-agent/state.json" ] || fail "removal took the data folder"

dpkg_root -P tallywick-agent >/dev/null 2>&1 || fail "dpkg -P"
[ ! -e "$root/var/lib/tallywick-agent" ] || fail "purge kept the data folder"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $deb"
