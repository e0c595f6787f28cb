#!/usr/bin/env bash
# The library's own symbols are exported under the version node PELTO_3.78, RTTI included.
set -euo pipefail
lib="${KOVRA_LIBRARY_FILE:?}"
syms="$(nm -D --defined-only --with-symbol-versions "$lib")"
grep -q 'translateSystemError.*@@PELTO_3.78' <<<"$(c++filt <<<"$syms")" || { echo "translateSystemError not at PELTO_3.78"; exit 1; }
grep -q '_ZTIN4Zelm11LoggerOwnerE@@PELTO_3.78' <<<"$syms" || { echo "typeinfo of Zelm::LoggerOwner not exported at PELTO_3.78"; exit 1; }
# Nothing of ours is left without the version node.
unversioned="$(grep -E ' [TDBRVW] _ZN?[K]?4Zelm' <<<"$syms" | grep -v '@@PELTO_3.78' || true)"
[[ -z "$unversioned" ]] || { echo "unversioned: $unversioned"; exit 1; }
echo ok
