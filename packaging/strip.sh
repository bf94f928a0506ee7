#!/bin/sh
# What the package strips from its binaries, as Debian's own packages are stripped:
# the symbols nothing needs, and the compiler's notes (.comment, .note).
exec /usr/bin/strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
