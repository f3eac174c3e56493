#!/bin/sh
# Runs a test program with umockdev's preload library. The preload comes before a sanitizer's
# runtime in the library list, which AddressSanitizer accepts only when told to.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
