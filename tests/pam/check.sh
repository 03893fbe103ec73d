#!/bin/sh
# Password checker for test PAM services: pam_exec.so expose_authtok runs it with the password on
# standard input (NUL-terminated) and the user in $PAM_USER. The only argument is a file of
# "user:password" lines. Exit 0 when "$PAM_USER:password" is one of the lines, exactly; 1 otherwise.
#
# pam_exec gives no PATH, and runs this as whatever user the proxy runs as: keep the script and
# its users file readable by everybody, in a directory everybody can traverse.
PATH=/usr/bin:/bin
export PATH
[ -n "${PAM_USER:-}" ] && [ -r "${1:-}" ] || exit 1
# The "x" keeps trailing newlines of the password, which command substitution would drop.
password=$(tr -d '\000'; echo x)
password=${password%x}
while IFS= read -r line || [ -n "$line" ]; do
    [ "$line" = "$PAM_USER:$password" ] && exit 0
done < "$1"
exit 1
