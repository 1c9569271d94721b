#!/bin/sh
# Stands in for the system's mail program in the logger's mail tests: writes
# its arguments (one per line) and its standard input to files in
# $FAKE_MAIL_DIR, then exits with $FAKE_MAIL_EXIT (0 by default). With
# FAKE_MAIL_NOREAD set it exits at once without reading its input.
[ -n "$FAKE_MAIL_NOREAD" ] && exit 0
out="$FAKE_MAIL_DIR/mail.$$"
for a in "$@"; do printf '%s\n' "$a"; done > "$out.args.tmp"
cat > "$out.body"
mv "$out.args.tmp" "$out.args"
exit "${FAKE_MAIL_EXIT:-0}"
