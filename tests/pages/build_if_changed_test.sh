#!/usr/bin/env bash
# The pages' build step on a tree of its own, laid out as ui/ is, whose "npm run build" writes the
# files the real one writes and counts its runs. The pages are built into a pages folder of a build
# folder, when they are missing or a file of theirs changed, and only then: a second run on an
# unchanged tree (the first one made dist/ and dist-global/ there) builds nothing and leaves the
# pages' file times as they were. Nothing under ui/ is written, and without installed packages they
# come from npm's cache into the pages folder.
# Usage: build_if_changed_test.sh <ui/scripts/build_if_changed.sh>
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ui="$work/ui"
pages="$work/build/pages"
mkdir -p "$ui/scripts" "$ui/src" "$ui/tests" "$ui/node_modules"
cp "$script" "$ui/scripts/build_if_changed.sh"
cat >"$ui/package.json" <<'JSON'
{"name":"pages-under-test","private":true,"scripts":{"build":"node scripts/build.mjs"}}
JSON
cat >"$ui/scripts/build.mjs" <<'JS'
// Writes what the real build writes (emptying the folders it writes into, as Vite does) and counts.
import { appendFileSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
for (const [dir, names] of [["dist", ["index.html", "pill.html", "card.html", "helper.html", "assets/main-1.js"]],
                            ["dist-global", ["shell.js", "dialog.js", "opener.js", "updater.js", "window_state.js"]]]) {
    mkdirSync(dir, { recursive: true });
    for (const old of readdirSync(dir)) rmSync(`${dir}/${old}`, { recursive: true });
    for (const name of names) {
        mkdirSync(`${dir}/${name}`.replace(/\/[^/]*$/, ""), { recursive: true });
        writeFileSync(`${dir}/${name}`, name);
    }
}
appendFileSync("../../builds.log", "built\n");
JS
echo '{"name":"pages-under-test","lockfileVersion":3,"requires":true,"packages":{"":{"name":"pages-under-test"}}}' >"$ui/package-lock.json"
echo 'export const page = 1;' >"$ui/src/page.ts"
echo 'export const checked = 1;' >"$ui/tests/page.test.ts"
touch "$ui/node_modules/.package-lock.json"  # installed after the lockfile was written: nothing to install
# Every file of the tree a while older than what follows (a fresh clone's files are older than its first build).
find "$ui" -exec touch -d '-1 minute' {} +
touch "$ui/node_modules/.package-lock.json"

failed=0
builds() { if [ -f "$work/builds.log" ]; then wc -l <"$work/builds.log"; else echo 0; fi; }
run() { bash "$ui/scripts/build_if_changed.sh" "$pages" >"$work/out.log" 2>&1 || { cat "$work/out.log"; echo "the build step failed"; exit 1; }; }
expect_builds() {
  local want="$1" what="$2" got
  got="$(builds)"
  if [ "$got" = "$want" ]; then echo "ok: $what ($got builds)"; else echo "FAILED: $what: $got builds, expected $want"; failed=1; fi
}
times() { find "$pages/dist" "$pages/dist-global" -type f -printf '%p %T@\n' | sort; }
# The source tree as it is, file times included (the folder test-artefacts/ the tests make aside).
sources() { find "$ui" -mindepth 1 -path "$ui/test-artefacts" -prune -o -printf '%p %T@ %s\n' | sort; }
tree_before="$(sources)"

run
expect_builds 1 "the first run builds the pages"
before="$(times)"
run
expect_builds 1 "a second run on the unchanged tree (dist/ and dist-global/ made by the first) builds nothing"
if [ "$(times)" != "$before" ]; then echo "FAILED: the second run changed the pages' file times"; failed=1; fi
mkdir "$ui/test-artefacts"
run
expect_builds 1 "a folder the tests make in ui/ is no change of the pages"
echo 'export const checked = 2;' >"$ui/tests/page.test.ts"
run
expect_builds 1 "a changed page test is no change of the pages"
echo 'export const page = 2;' >"$ui/src/page.ts"
run
expect_builds 2 "a changed file of the pages builds them again"
run
expect_builds 2 "and the run after that builds nothing"
rm "$pages/dist-global/updater.js"
run
expect_builds 3 "a missing page script builds the pages again"
rm "$pages/.mivo-pages-built"
run
expect_builds 4 "without the record of the last build the pages are built"
for f in dist/index.html dist-global/window_state.js src/page.ts; do
  [ -f "$pages/$f" ] || { echo "FAILED: the pages folder holds no $f"; failed=1; }
done
[ ! -e "$pages/tests" ] || { echo "FAILED: the page tests were copied to be built"; failed=1; }
# Only page.ts and page.test.ts changed under ui/, by this test itself.
changed='/src/page.ts \|/tests/page.test.ts '
if [ "$(sources | grep -v "$changed")" != "$(grep -v "$changed" <<<"$tree_before")" ]; then
  echo "FAILED: the build wrote under ui/:"
  diff <(grep -v "$changed" <<<"$tree_before") <(sources | grep -v "$changed") || true
  failed=1
else
  echo "ok: nothing under ui/ was written"
fi
[ -L "$pages/node_modules" ] && echo "ok: the installed packages serve the build" ||
  { echo "FAILED: the pages folder does not use ui/node_modules"; failed=1; }

# No packages beside the sources: they are installed into the pages folder from npm's cache alone.
rm -rf "$ui/node_modules"
fake_bin="$work/bin"
mkdir -p "$fake_bin"
real_npm="$(command -v npm)"
cat >"$fake_bin/npm" <<SH
#!/usr/bin/env bash
echo "\$*" >>"$work/npm.log"
exec "$real_npm" "\$@"
SH
chmod +x "$fake_bin/npm"
PATH="$fake_bin:$PATH" run
if grep -q '^ci --offline' "$work/npm.log" && [ -d "$pages/node_modules" ] && [ ! -L "$pages/node_modules" ]; then
  echo "ok: without ui/node_modules the packages come from npm's cache (npm ci --offline) into the pages folder"
else
  echo "FAILED: the packages were not installed offline into the pages folder: $(cat "$work/npm.log")"; failed=1
fi
[ ! -e "$ui/node_modules" ] || { echo "FAILED: the build made ui/node_modules"; failed=1; }
exit "$failed"
