"""Builds every C snippet of doc/api.md against the installed library (with
the rpath the guide shows) and runs them in order on one dataset, comparing what each prints with the text
block that follows it in the guide.

    guide_snippets.py GUIDE PREFIX LIBDIR CC WORK_DIR

While the installed headers lack <dset/field_ids.h>, the run stops before
the first snippet that includes it (each works on what the ones before it
wrote), and the exit status is 77 (skipped) unless a snippet run failed."""
import os
import re
import shlex
import shutil
import subprocess
import sys

SKIPPED = 77


def blocks(markdown):
    """(language, text) of every fenced block, in order."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", markdown, re.M | re.S)


def snippets(markdown):
    """Each C block with the text block right after it (None when absent)."""
    found = blocks(markdown)
    pairs = []
    for i, (lang, code) in enumerate(found):
        if lang != "c":
            continue
        expected = None
        if i + 1 < len(found) and found[i + 1][0] == "text":
            expected = found[i + 1][1]
        pairs.append((code, expected))
    return pairs


def main():
    guide, prefix, libdir, cc, work = sys.argv[1:6]
    have_field_ids = os.path.exists(os.path.join(prefix, "include", "dset", "field_ids.h"))
    with open(guide, encoding="utf-8") as f:
        pairs = snippets(f.read())
    if len(pairs) < 5:
        print(f"only {len(pairs)} C snippets found in {guide}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # As the guide builds them: an rpath from pkg-config, no LD_LIBRARY_PATH.
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, libdir, "pkgconfig"))
    env.pop("LD_LIBRARY_PATH", None)

    def pkg_config(*args):
        return subprocess.run(["pkg-config", *args, "dset"], env=env, check=True,
                              capture_output=True, text=True).stdout.strip()

    flags = pkg_config("--cflags", "--libs") + " -Wl,-rpath," + pkg_config("--variable=libdir")
    dataset = os.path.join(work, "guide.dset")
    failures = 0
    skipped = 0
    for number, (code, expected) in enumerate(pairs, 1):
        if not have_field_ids and "<dset/field_ids.h>" in code:
            skipped = len(pairs) - number + 1
            break
        source = os.path.join(work, f"snippet{number}.c")
        program = os.path.join(work, f"snippet{number}")
        with open(source, "w", encoding="utf-8") as f:
            f.write(code)
        build = subprocess.run([cc, "-std=c11", "-Wall", "-Wextra", "-Werror", source, "-o",
                                program] + shlex.split(flags),
                               capture_output=True, text=True)
        if build.returncode != 0:
            print(f"snippet {number} does not build:\n{code}\n{build.stderr}")
            failures += 1
            continue
        run = subprocess.run([program, dataset], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            print(f"snippet {number} exits with {run.returncode}:\n{run.stdout}{run.stderr}")
            failures += 1
        elif expected is not None and run.stdout != expected:
            print(f"snippet {number} prints:\n{run.stdout}\nthe guide shows:\n{expected}")
            failures += 1
    print(f"{len(pairs) - skipped} of {len(pairs)} snippets run, {failures} failing")
    if failures:
        return 1
    if skipped:
        print(f"{skipped} snippets skipped: the installed headers lack <dset/field_ids.h>")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
