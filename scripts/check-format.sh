#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as the project's
# .clang-format says, with clang-format 14 (other versions lay some
# constructs out differently). Changes nothing; lists the files that differ
# and fails. `clang-format-14 -i FILE` lays a file out.
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$format" ] || { echo "!!! ERROR !!! check-format.sh: clang-format 14 is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
version=$("$format" --version)
[[ $version =~ version\ 14\. ]] || { echo "!!! ERROR !!! check-format.sh: $format is not clang-format 14: $version" >&2; exit 1; }

# The files git knows, so that build trees and the player's node_modules
# are never looked at; outside a git checkout, every C++ file of the
# source folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
    mapfile -t files < <(find bench core delivery detect embed include media tests -name '*.cpp' -o -name '*.h' | sort)
fi

present=()
for file in "${files[@]}"; do
    if [ -f "$file" ]; then  # not those deleted but not yet out of git
        present+=("$file")
    fi
done
[ ${#present[@]} -gt 0 ] || { echo "!!! ERROR !!! check-format.sh: no C++ files found" >&2; exit 1; }
status=0
report=$("$format" --style=file --dry-run -Werror "${present[@]}" 2>&1) || status=$?
mapfile -t drifted < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u)
if [ "$status" -ne 0 ] && [ ${#drifted[@]} -eq 0 ]; then
    echo "!!! ERROR !!! check-format.sh: $format failed: ${report%%$'\n'*}" >&2
    exit 1
fi
if [ ${#drifted[@]} -gt 0 ]; then
    echo "!!! ERROR !!! check-format.sh: ${#drifted[@]} of ${#present[@]} C++ files differ from .clang-format (clang-format-14 -i FILE):" >&2
    printf '  %s\n' "${drifted[@]}" >&2
    exit 1
fi
echo "format check passed: ${#present[@]} C++ files"
