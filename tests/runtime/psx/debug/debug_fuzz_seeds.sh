#!/bin/sh
# Writes the seed corpus of the debug request fuzzer into the directory given.
set -e
mkdir -p "$1"
printf 'Host: 127.0.0.1:5959\nAuthorization: Bearer 0123456789abcdef\n\nr 80010000 16\r\n' > "$1/good"
printf 'Host: localhost:5959\nOrigin: null\n\nw32 0x80010000 DEADBEEF\n' > "$1/origin"
printf 'Host: 127.0.0.1:5959\nAuthorization: Bearer x\n\npress cross p2\n' > "$1/token"
printf 'Host: 127.0.0.1:5959\n\ncvar VARNELT_DEBUG  a  b  \r\n' > "$1/rest"
printf '\n\nstate save scratch/../x\n' > "$1/path"
printf 'Host: 127.0.0.1:5959\n\ntouch -1 tap 1e39 nan 0x\n' > "$1/numbers"
