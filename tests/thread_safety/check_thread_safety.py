#!/usr/bin/env python3
"""clang's thread-safety analysis over a build's own translation units.

The build may be made with g++, which ignores the locking annotations
(ABSL_GUARDED_BY, ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue), ...). This
takes the build's compile_commands.json, and for each C++ unit in it runs
clang++ with the unit's include paths, defines, forced includes, -std and -O,
-fsyntax-only and -Werror=thread-safety (no other warning: those are the
build's own business). Nothing is written and no object is made.

  check_thread_safety.py BUILD_DIR --exclude DIR
      the units of the build (but those under DIR) where an annotation can be
      broken, found from the dependency files the build writes:
      - every unit that sees the worker queue's capability (includes
        analytics/foundation/core/GWLWorkerQueue.h): any of them may call a
        worker-only method or touch a field only the worker queue touches;
      - every unit whose own sources (a test program's unity batch has
        several), or the headers of the same name beside them, carry an
        annotation: a field guarded by a class's mutex, and the methods that
        need that mutex held, are reached only by the class's own code.
      A unit without a dependency file is checked. The other units (two
      thirds of the build) could only misuse a mutex they lock and unlock by
      hand without an annotation of ours; leaving them out keeps the check
      to minutes.
      Make builds leave a dependency file (OBJECT.d) beside each object;
      Ninja folds those into its log and deletes them, so in a Ninja build
      the log is asked (ninja -t deps).
      --only TEXT keeps the units whose path holds TEXT (to check a few
      files by hand). --covers FILE fails the check when FILE is not among
      the units checked (a unit whose state a mutex guards, kept in reach
      whatever its includes become). --jobs N runs N clang processes at a time (default:
      one per processor this process may use).
  check_thread_safety.py BUILD_DIR --refuses FILE --pattern TEXT... --accepts FILE...
      FILE given with --refuses must fail with a thread-safety error whose
      text holds every TEXT; each FILE given with --accepts must pass.

The clang used is $TABULO_CLANGXX, else clang++ on PATH, else the newest
clang++-N there. Without one, the check fails and says how to install it.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import time

CXX_SUFFIXES = (".cc", ".cxx", ".cpp")
WORKER_QUEUE_HEADER = "analytics/foundation/core/GWLWorkerQueue.h"
# abseil's thread-safety macros, as a source uses them.
ANNOTATION = re.compile(r"\bABSL_[A-Z_]*(GUARDED_BY|LOCKS?_REQUIRED|LOCKS_EXCLUDED|LOCK_FUNCTION|LOCKABLE|"
                        r"ASSERT_[A-Z]+_LOCK|ACQUIRED_(AFTER|BEFORE)|RETURN_CAPABILITY|NO_THREAD_SAFETY_ANALYSIS)\b")
ANALYSIS_FLAGS = ["-fsyntax-only", "-ferror-limit=0", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]
# A thread-safety diagnostic made an error, as clang prints it.
THREAD_SAFETY_ERROR = re.compile(r"error: .*\[-Werror,-Wthread-safety[a-z-]*\]")


def find_clang():
    named = os.environ.get("TABULO_CLANGXX")
    if named:
        return shutil.which(named)
    found = shutil.which("clang++")
    if found:
        return found
    versioned = []
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        for path in glob.glob(os.path.join(directory, "clang++-[0-9]*")):
            suffix = path.rsplit("-", 1)[1]
            if suffix.isdigit() and os.access(path, os.X_OK):
                versioned.append((int(suffix), path))
    return max(versioned)[1] if versioned else None


def split_command(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def output_of(arguments):
    for i, argument in enumerate(arguments):
        if argument == "-o" and i + 1 < len(arguments):
            return arguments[i + 1]
        if argument.startswith("-o") and len(argument) > 2:
            return argument[2:]
    return None


def clang_command(clang, entry):
    """The unit's own compiler command with clang in its place, keeping what
    decides what the code means (include paths, defines, forced includes, the
    language standard, the optimisation level) and nothing that names the
    compiler's own options (warnings, sanitizers, code generation)."""
    arguments = split_command(entry)
    kept = [clang]
    with_value = ("-I", "-isystem", "-iquote", "-idirafter", "-include", "-D", "-U")
    i = 1
    while i < len(arguments):
        argument = arguments[i]
        if argument in with_value and i + 1 < len(arguments):
            kept += [argument, arguments[i + 1]]
            i += 2
            continue
        if argument.startswith(with_value) or argument.startswith(("-std=", "-O")) or argument == "-pthread":
            kept.append(argument)
        i += 1
    return kept + ANALYSIS_FLAGS + [entry["file"]]


_annotated = {}


def carries_annotation(path):
    if path not in _annotated:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                _annotated[path] = bool(ANNOTATION.search(f.read()))
        except OSError:
            _annotated[path] = False
    return _annotated[path]


_ninja_logs = {}


def ninja_dependencies(directory):
    """The dependency log of the Ninja build in `directory` (Ninja reads each
    unit's dependency file into it and deletes the file), as a map from an
    output, as the build names it, to the files it was built from; None when
    the directory holds no Ninja build or Ninja cannot be asked."""
    if directory not in _ninja_logs:
        _ninja_logs[directory] = None
        ninja = shutil.which("ninja") or shutil.which("ninja-build")
        if ninja and os.path.exists(os.path.join(directory, "build.ninja")):
            result = subprocess.run([ninja, "-C", directory, "-t", "deps"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
            if result.returncode == 0:
                _ninja_logs[directory] = parse_ninja_deps(result.stdout)
    return _ninja_logs[directory]


def parse_ninja_deps(text):
    """`ninja -t deps` prints each output as `OUTPUT: #deps N, deps mtime T
    (VALID|STALE)`, then its files indented, one a line, then a blank line."""
    log = {}
    files = None
    for line in text.splitlines():
        if not line.strip():
            files = None
        elif line[0].isspace():
            if files is not None:
                files.append(line.strip())
        else:
            head = re.match(r"(.*): #deps ", line)
            files = log.setdefault(head.group(1), []) if head else None
    return log


def dependencies(entry):
    """The files the unit was built from, as its dependency file (Make) or
    the build's dependency log (Ninja) lists them; None when neither has the
    unit."""
    output = output_of(split_command(entry))
    if not output:
        return None
    directory = entry["directory"]
    log = ninja_dependencies(directory)
    if log is not None:
        names = log.get(output)
        if names is None:
            names = log.get(os.path.relpath(os.path.join(directory, output), directory))
        if names is None:
            return None
    else:
        depfile = os.path.join(directory, output) + ".d"
        try:
            with open(depfile, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return None
        names = [n for n in text.replace("\\\n", " ").split() if not n.endswith(":")]
    return [os.path.normpath(os.path.join(directory, n)) for n in names]


def own_sources(entry):
    """The unit's source and the sources it compiles with it (a unity
    batch's), from its dependency listing, else from its own #include lines."""
    files = dependencies(entry)
    if files is None:
        try:
            with open(entry["file"], encoding="utf-8", errors="replace") as f:
                files = re.findall(r'^#include\s+"([^"]+)"', f.read(), re.MULTILINE)
        except OSError:
            files = []
    return [entry["file"]] + [f for f in files if f.endswith(CXX_SUFFIXES)]


def may_break_annotations(entry):
    """Whether the unit is one where an annotation can be broken (see the
    top of this file)."""
    files = dependencies(entry)
    if files is None:
        return True
    if any(f.endswith("/" + WORKER_QUEUE_HEADER) for f in files):
        return True
    own = own_sources(entry)
    own += [os.path.splitext(f)[0] + ".h" for f in own]
    return any(carries_annotation(f) for f in own)


def run(command, directory):
    result = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def processors():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def load_entries(build_dir):
    path = os.path.join(build_dir, "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"FAILED: cannot read {path} ({e}); the build exports it (CMAKE_EXPORT_COMPILE_COMMANDS)")
    return [e for e in entries if e["file"].endswith(CXX_SUFFIXES)]


def under(path, directory):
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return os.path.commonpath([path, directory]) == directory


def check_build(clang, entries, exclude, only, covers, jobs):
    units = [e for e in entries if not any(under(e["file"], d) for d in exclude)]
    if only:
        units = [e for e in units if any(text in e["file"] for text in only)]
    checked = [e for e in units if may_break_annotations(e)]
    reached = {os.path.realpath(source) for e in checked for source in own_sources(e)}
    left_out = [c for c in covers if os.path.realpath(c) not in reached]
    if left_out:
        print(f"FAILED: {', '.join(left_out)} not among the units checked (not in the build, or found "
              "to carry no annotation): its locking would go unchecked")
        return 1
    unlisted = [e for e in checked if dependencies(e) is None]
    # A unit no dependency listing names is checked whatever it includes; the
    # others must show that the worker queue's header was reached at all.
    if not unlisted and not any(any(f.endswith("/" + WORKER_QUEUE_HEADER) for f in dependencies(e))
                                for e in checked):
        print(f"FAILED: none of the build's {len(units)} C++ units sees {WORKER_QUEUE_HEADER} "
              "(is the build made?): the worker queue's annotations were not checked")
        return 1
    if unlisted:
        print(f"{len(unlisted)} units have no dependency listing (no .d file, not in Ninja's log): checked whole")
    started = time.monotonic()
    failures = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = pool.map(lambda e: (e, run(clang_command(clang, e), e["directory"])), checked)
        for entry, (status, output) in results:
            if status != 0:
                failures.append((entry, output))
    elapsed = time.monotonic() - started
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"{clang}: {len(checked)} of the build's {len(units)} C++ units checked with -Werror=thread-safety, "
          f"{jobs} at a time: {elapsed:.0f} s, CPU {usage.ru_utime:.0f} s user + {usage.ru_stime:.0f} s system")
    for entry, output in failures:
        print(f"FAILED: {entry['file']}")
        print("  " + " ".join(shlex.quote(a) for a in clang_command(clang, entry)))
        print(output.rstrip())
    if failures:
        print(f"{len(failures)} units failed the analysis")
        return 1
    return 0


def entry_for(entries, source):
    for entry in entries:
        if os.path.realpath(entry["file"]) == os.path.realpath(source):
            return entry
    return None


def check_probes(clang, entries, refused, patterns, accepted):
    failures = 0
    for source, must_fail in [(refused, True)] + [(a, False) for a in accepted]:
        entry = entry_for(entries, source)
        if entry is None:
            print(f"FAILED: {source} is not in the build's compile_commands.json")
            failures += 1
            continue
        status, output = run(clang_command(clang, entry), entry["directory"])
        errors = [line for line in output.splitlines() if THREAD_SAFETY_ERROR.search(line)]
        if must_fail:
            missing = [p for p in patterns if not any(p in line for line in errors)]
            if status == 0 or not errors or missing:
                print(f"FAILED: {source} must fail with a thread-safety error naming {patterns}; "
                      f"status {status}, missing {missing}")
                print(output.rstrip())
                failures += 1
            else:
                print(f"refused as it must be: {errors[0].strip()}")
        elif status != 0:
            print(f"FAILED: {source} must pass the analysis; status {status}")
            print(output.rstrip())
            failures += 1
        else:
            print(f"accepted as it must be: {source}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--exclude", action="append", default=[], help="leave out the units under this directory")
    parser.add_argument("--only", action="append", default=[], help="keep the units whose path holds this")
    parser.add_argument("--covers", action="append", default=[], help="a unit the check must reach")
    parser.add_argument("--refuses", help="a unit that must fail with a thread-safety error")
    parser.add_argument("--pattern", action="append", default=[], help="text the refusal must hold")
    parser.add_argument("--accepts", action="append", default=[], help="a unit that must pass")
    parser.add_argument("--jobs", type=int, default=0,
                        help="clang processes at a time (default: one per processor this may use)")
    args = parser.parse_args()
    jobs = args.jobs if args.jobs > 0 else processors()

    clang = find_clang()
    if not clang:
        looked_for = f"$TABULO_CLANGXX ({os.environ['TABULO_CLANGXX']})" if os.environ.get("TABULO_CLANGXX") \
            else "clang++ or clang++-N on PATH"
        print(f"FAILED: no {looked_for}: the thread-safety check needs clang; scripts/setup.sh ci installs it "
              "(Debian package clang)")
        return 1
    entries = load_entries(args.build_dir)
    if args.refuses:
        return check_probes(clang, entries, args.refuses, args.pattern, args.accepts)
    return check_build(clang, entries, args.exclude, args.only, args.covers, jobs)


if __name__ == "__main__":
    sys.exit(main())
