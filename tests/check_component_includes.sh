#!/usr/bin/env bash
# The component's logic builds on the standard library and its own headers only: any <...>
# include with a dot or a slash (an OS, POSIX, Asio or toolkit header) under SMTPServer/ fails.
# The C interface's header is C as well as C++, so it names the C standard's own fixed-width
# integer and size headers; those two are allowed.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
bad=$(grep -rnE '^\s*#\s*include\s*<[^>]*[./][^>]*>' "$root/SMTPServer" --include='*.h' --include='*.cpp' |
       grep -vE '#\s*include\s*<(stddef|stdint)\.h>' || true)
if [[ -n "$bad" ]]; then
  echo "non-standard headers in the component's logic:"
  echo "$bad"
  exit 1
fi
echo "component includes: standard library and own headers only"
