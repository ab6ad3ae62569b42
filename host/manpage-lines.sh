#!/bin/sh
# manpage-lines.sh - keeps the JSON lines of smtpserver --help as lines in its manual page:
# help2man fills every paragraph, and event objects filled into one another cannot be read.
#
#   SMTPSERVER_PROGRAM=path help2man ... manpage-lines.sh   (as the program help2man runs)
#       --help: the program's help with each line of a JSON object marked; anything else: as is
#   manpage-lines.sh roff FILE
#       the marked lines of help2man's FILE made a block of their own, one line each
set -eu
marker='@@json@@'
if [ "${1:-}" = roff ]; then
  awk -v marker="$marker" '
    index($0, marker) == 1 {
      if (!open) print ".nf"
      open = 1
      print substr($0, length(marker) + 1)
      next
    }
    open { print ".fi"; open = 0 }
    { print }
    END { if (open) print ".fi" }
  ' "$2" >"$2.lines"
  mv "$2.lines" "$2"
  exit 0
fi
if [ "${1:-}" = --help ]; then
  # A JSON object's lines: "  {" opens one, "   \"" goes on with its next member.
  "$SMTPSERVER_PROGRAM" --help | sed -e "s/^  {/$marker  {/" -e "s/^   \"/$marker   \"/"
  exit 0
fi
exec "$SMTPSERVER_PROGRAM" "$@"
