#!/bin/sh
# Stands in for the program in tests of the scripts that start it: one line
# "argv ARGUMENT" for each argument it was given.
for a in "$@"; do printf 'argv %s\n' "$a"; done
