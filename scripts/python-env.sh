# Sourced by the scripts that run Debian's interpreter against a module build.
#   zerin_sanitizer_env BUILD
# A module built with the sanitizers needs their runtimes loaded into the
# interpreter first; the interpreter's own allocations outlive it on purpose,
# so there is no leak report. A build without them changes nothing.
zerin_sanitizer_env() {
  if grep -q '^ZERIN_SANITIZE:BOOL=ON$' "$1/CMakeCache.txt" 2>/dev/null; then
    local preload
    preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
    export LD_PRELOAD="$preload${LD_PRELOAD:+ $LD_PRELOAD}"
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  fi
}
