#!/usr/bin/env bash
# The installed layout, as a user meets it: where the tool finds its plug-in,
# what `cmake --install` says and puts beside the README, and the Debian
# package (its files, its dependencies, lintian's verdict, a render from the
# unpacked package run in another folder).
#   install_test.sh TOOL PLUGIN BUILD_DIR [layout|package] [frei0r] [gegl] [python]
# The last words name the other hosts' modules that the build made, which the
# package must then carry.
set -uo pipefail
tool=$1 plugin=$2 build=$3 what=${4:-layout}
shift 4 2>/dev/null || shift $#
modules=" $* "
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run DIR ARGS...: the tool's exit status, its stderr in $work/err
run() {
  local dir=$1; shift
  (cd "$dir" && "$@" >"$work/out" 2>"$work/err")
}

expect_ok() {  # NAME, then the command
  local name=$1; shift
  run "$work/elsewhere" "$@" || { fail "$name: exit $? ($(cat "$work/err"))"; return; }
  [ -s "$work/elsewhere/x.png" ] || fail "$name: no image written"
  rm -f "$work/elsewhere/x.png"
}

expect_error() {  # NAME TEXT..., then -- and the command
  local name=$1; shift
  local texts=()
  while [ "$1" != -- ]; do texts+=("$1"); shift; done; shift
  if run "$work/elsewhere" "$@"; then fail "$name: succeeded"; return; fi
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$name: not one line: $(cat "$work/err")"
  for t in "${texts[@]}"; do
    grep -qF -- "$t" "$work/err" || fail "$name: '$t' not in: $(cat "$work/err")"
  done
  [ ! -e "$work/elsewhere/x.png" ] || fail "$name: wrote an image"
}

if [ "$what" = layout ]; then
  mkdir -p "$work/elsewhere" "$work/inst/bin" "$work/inst/lib/speckwell" "$work/side" "$work/bad"
  cp "$tool" "$work/inst/bin/speckwell"
  cp "$tool" "$work/side/speckwell"
  cp "$plugin" "$work/side/libspeckwell.so"
  printf 'not a library' >"$work/bad/libspeckwell.so"
  render=(render -o x.png --lightness 20)

  # Nothing anywhere: the error names both default places.
  expect_error "not found" "$work/inst/bin/libspeckwell.so" "$work/inst/lib/speckwell/libspeckwell.so" \
    -- env -u SPECKWELL_PLUGIN "$work/inst/bin/speckwell" "${render[@]}"
  # The installed layout: ../lib/speckwell/ from the executable.
  cp "$plugin" "$work/inst/lib/speckwell/libspeckwell.so"
  expect_ok "installed layout" env -u SPECKWELL_PLUGIN "$work/inst/bin/speckwell" "${render[@]}"
  # Next to the executable comes before ../lib/speckwell/.
  cp "$work/bad/libspeckwell.so" "$work/inst/bin/libspeckwell.so"
  expect_error "next to the executable first" "$work/inst/bin/libspeckwell.so" \
    -- env -u SPECKWELL_PLUGIN "$work/inst/bin/speckwell" "${render[@]}"
  # The environment comes before both.
  expect_ok "SPECKWELL_PLUGIN before the defaults" \
    env SPECKWELL_PLUGIN="$work/side/libspeckwell.so" "$work/inst/bin/speckwell" "${render[@]}"
  expect_error "SPECKWELL_PLUGIN is used as given" "$work/bad/libspeckwell.so" \
    -- env SPECKWELL_PLUGIN="$work/bad/libspeckwell.so" "$work/side/speckwell" "${render[@]}"
  # --plugin comes before the environment.
  expect_ok "--plugin before SPECKWELL_PLUGIN" env SPECKWELL_PLUGIN="$work/bad/libspeckwell.so" \
    "$work/inst/bin/speckwell" --plugin "$work/side/libspeckwell.so" "${render[@]}"
  expect_error "--plugin is used as given" "$work/nowhere.so" \
    -- env -u SPECKWELL_PLUGIN "$work/side/speckwell" --plugin "$work/nowhere.so" "${render[@]}"
  # A bare name is a file in the current folder, never the system's library search.
  expect_error "bare name not searched" "./libz.so.1" \
    -- env -u SPECKWELL_PLUGIN "$work/side/speckwell" --plugin libz.so.1 "${render[@]}"
  cp "$plugin" "$work/elsewhere/mine.so"
  expect_ok "bare name in the current folder" env SPECKWELL_PLUGIN=mine.so "$work/inst/bin/speckwell" \
    "${render[@]}"
  # `cmake --install` under a prefix of its own: the README's images beside it,
  # and the line that says how GEGL finds the operation there.
  cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install: $(tail -n 3 "$work/install.log")"
  for image in $(grep -oE '!\[[^]]*\]\([^)]+\)' "$work/prefix/share/doc/speckwell/README.md" |
                 sed -E 's/.*\(([^)]+)\)/\1/'); do
    [ -s "$work/prefix/share/doc/speckwell/$image" ] || fail "cmake --install left out $image"
  done
  if [[ $modules == *" gegl "* ]]; then
    gegl_dir=$(cd "$work/prefix" && ls -d lib/*gegl-0.4 lib/*/gegl-0.4 2>/dev/null | head -n 1)
    grep -qF "export GEGL_PATH=$work/prefix/$gegl_dir:" "$work/install.log" ||
      fail "cmake --install does not say how GEGL finds the operation: $(grep -i gegl "$work/install.log")"
  fi
  # One version everywhere.
  run "$work/elsewhere" "$tool" --version || fail "--version: exit $?"
  grep -qx "speckwell @PROJECT_VERSION@" "$work/out" || fail "--version printed: $(cat "$work/out")"
fi

if [ "$what" = package ]; then
  mkdir -p "$work/elsewhere" "$work/pkg" "$work/root"
  (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack"; exit 1; }
  deb=$(ls "$work/pkg"/speckwell_@PROJECT_VERSION@_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { ls "$work/pkg"; fail "no speckwell_@PROJECT_VERSION@_<arch>.deb"; exit 1; }
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
  for f in ./usr/bin/speckwell ./usr/lib/speckwell/libspeckwell.so ./usr/share/man/man1/speckwell.1.gz \
           ./usr/share/doc/speckwell/README.md ./usr/share/doc/speckwell/copyright \
           ./usr/share/doc/speckwell/changelog.gz; do
    grep -qx -- "$f" "$work/files" || fail "package lacks $f"
  done
  [[ $modules == *" frei0r "* ]] && { grep -qx ./usr/lib/frei0r-1/speckwell.so "$work/files" ||
    fail "package lacks the frei0r filter"; }
  [[ $modules == *" gegl "* ]] && { grep -qE '^\./usr/lib/(.*/)?gegl-0\.4/speckwell\.so$' "$work/files" ||
    fail "package lacks the GEGL operation"; }
  if [[ $modules == *" python "* ]]; then
    grep -qE '^\./usr/lib/python3\.[0-9]+/dist-packages/speckwell\..*\.so$' "$work/files" ||
      fail "package lacks the Python module"
    grep -qE '^\./usr/lib/python3\.[0-9]+/dist-packages/speckwell\.pyi$' "$work/files" ||
      fail "package lacks the Python module's type stubs"
  fi
  grep -v '/$' "$work/files" |
    grep -vE '^\./usr/(bin|lib/speckwell|lib/frei0r-1|lib/(.*/)?gegl-0\.4|lib/python3\.[0-9]+/dist-packages|share/man/man1|share/doc/speckwell)/' \
    | sed 's/^/package has a stray file: /' | grep . && fail "stray files"
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libstdc++6 libopenimageio; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  # The Python module is built for one version of the interpreter.
  [[ $modules == *" python "* ]] && { grep -qE 'python3 \(>= 3\.[0-9]+~\), python3 \(<< 3\.[0-9]+\)' <<<"$depends" ||
    fail "Depends lacks the Python module's python3: $depends"; }
  [ "$(dpkg-deb -f "$deb" Version)" = @PROJECT_VERSION@ ] || fail "package version $(dpkg-deb -f "$deb" Version)"
  dpkg-deb -x "$deb" "$work/root"
  # The installed README shows only images that are installed beside it.
  doc=$work/root/usr/share/doc/speckwell
  images=$(grep -oE '!\[[^]]*\]\([^)]+\)' "$doc/README.md" | sed -E 's/.*\(([^)]+)\)/\1/')
  [ -n "$images" ] || fail "the README shows no image (the check would pass on none)"
  for image in $images; do
    [ -s "$doc/$image" ] || fail "the installed README shows $image, which is not installed"
  done
  # Debian's own checks: no error; the warnings that remain are the ones the
  # README lists, each with its reason.
  if command -v lintian >/dev/null; then
    timeout 250 lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
    status=$?  # 1: it found errors; above: it did not finish
    [ "$status" -le 1 ] || fail "lintian did not finish (exit $status): $(tail -n 3 "$work/lintian")"
    grep '^E: ' "$work/lintian" | sed 's/^/lintian: /' | grep . && fail "lintian reports errors"
    for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian" | sort -u); do
      grep -q -- "\`$tag\`" "$doc/README.md" ||
        fail "lintian warns $tag, which the README does not list"
    done
  else
    fail "lintian is missing (scripts/install-deps.sh test installs it)"
  fi
  zcat "$work/root/usr/share/man/man1/speckwell.1.gz" | grep -q '^\.SS render' || fail "man page lacks render"
  expect_ok "unpacked package" env -u SPECKWELL_PLUGIN "$work/root/usr/bin/speckwell" render -o x.png \
    --lightness 20
  # The packaged filter finds the packaged plug-in from its own folder.
  if [[ $modules == *" frei0r "* ]]; then
    command -v ffmpeg >/dev/null || fail "ffmpeg is missing"
    run "$work/elsewhere" env -u SPECKWELL_PLUGIN FREI0R_PATH="$work/root/usr/lib/frei0r-1" \
      timeout 60 ffmpeg -nostdin -v error -f lavfi -i color=c=0x336699:s=32x16 -frames:v 1 \
      -vf "frei0r=speckwell:cubic|0.1|0.25" -y x.png ||
      fail "ffmpeg with the packaged filter: $(cat "$work/err")"
    [ -s "$work/elsewhere/x.png" ] || fail "ffmpeg with the packaged filter wrote nothing"
    rm -f "$work/elsewhere/x.png"
  fi
  # The packaged Python module finds the packaged plug-in from its own folder.
  if [[ $modules == *" python "* ]]; then
    run "$work/elsewhere" env -u SPECKWELL_PLUGIN PYTHONPATH="$(echo "$work"/root/usr/lib/python3.*/dist-packages)" \
      timeout 60 /usr/bin/python3 -c 'import numpy, speckwell
print(speckwell.Effect().plugin)
print(speckwell.render(numpy.full((4, 6, 3), 100, numpy.uint8), lightness=50).shape)' ||
      fail "the packaged Python module: $(cat "$work/err")"
    grep -qx "$work/root/usr/lib/speckwell/libspeckwell.so" "$work/out" ||
      fail "the packaged Python module loaded another plug-in: $(cat "$work/out")"
    grep -qx "(4, 6, 3)" "$work/out" || fail "the packaged Python module rendered: $(cat "$work/out")"
  fi
fi

[ "$failures" -eq 0 ] && echo "install ($what): all checks passed"
[ "$failures" -eq 0 ]
