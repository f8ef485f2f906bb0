#!/usr/bin/env bash
# Checks the Debian packages `make package` built: lintian reports no error, and the
# runtime package holds the service's configuration as a conffile. Without lintian (a
# machine that has not run `make deps`) only the second check runs.
set -euo pipefail
cd "$(dirname "$0")/.."

shopt -s nullglob
debs=(build/package/*.deb)
if [ ${#debs[@]} -eq 0 ]; then
    echo "check-package: no package in build/package (make package builds them)" >&2
    exit 1
fi
status=0
for deb in "${debs[@]}"; do
    if command -v lintian >/dev/null; then
        # As root lintian says it should not be; that line is not a finding.
        if ! lintian --fail-on error --tag-display-limit 0 "$deb" 2> >(grep -v "root privileges" >&2); then
            echo "check-package: lintian found errors in $deb" >&2
            status=1
        fi
    else
        echo "check-package: lintian is not installed; $deb not linted" >&2
    fi
done
runtime=(build/package/vazara_*.deb)
if ! dpkg-deb --ctrl-tarfile "${runtime[0]}" | tar -xO ./conffiles | grep -qx /etc/vhfhost/vhfhost.toml; then
    echo "check-package: /etc/vhfhost/vhfhost.toml is not a conffile of ${runtime[0]}" >&2
    status=1
fi
[ $status -eq 0 ] && echo "check-package: ${debs[*]}: no lintian error"
exit $status
