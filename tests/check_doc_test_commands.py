#!/usr/bin/env python3
"""Checks that every test command the README and docs/ print runs tests.

Each ctest command in README.md and docs/*.md (a line of a code block, or an
inline code span, that runs ctest; from a line of several commands joined
with "&&" or ";", each ctest among them) is run with -N, which lists the
tests it would run, in a scratch checkout as a newcomer has it after
./test.sh: the presets of CMakePresets.json and one build tree, build/ci,
which is the tree this check runs in. A command that names another tree is
given it only when its own line builds it first ("cmake --build --preset P",
"./test.sh P"). A command fails the check when it lists no test, ends with a
status other than 0 or runs where there is no tree (the checkout itself).

The scratch checkout's build trees are directories of their own whose test
file lists the real tree's folders: ctest reads the real tree's tests but
writes its logs (Testing/Temporary/LastTest.log) in the scratch tree, so
that the log of the run this check is part of stays the run's.

Every test preset must also fail a run that finds no test ("noTestsAction":
"error"), so that a label or a name that matches nothing never reads as a
pass.

Usage: check_doc_test_commands.py --source DIR --build DIR
"""

import argparse
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

CTEST_WORD = re.compile(r'^(?:[A-Za-z_][A-Za-z0-9_]*=\S*\s+)*ctest(?:\s|$)')


def documents(source):
    """The Markdown files whose commands a newcomer reads."""
    yield os.path.join(source, 'README.md')
    yield from sorted(glob.glob(os.path.join(source, 'docs', '*.md')))


def command_lines(text):
    """The command lines of a Markdown text: each line of a code block
    (fenced or indented), without a trailing comment, and each inline code
    span of the prose (a span may wrap across the lines of its paragraph)."""
    prose = []
    fenced = False
    for line in text.split('\n'):
        if line.lstrip().startswith('```'):
            fenced = not fenced
            prose.append('')
            continue
        if fenced or line.startswith('    '):
            yield re.sub(r'\s+#.*$', '', line.strip())
            prose.append('')
        else:
            prose.append(line)
    for paragraph in '\n'.join(prose).split('\n\n'):
        yield from re.findall(r'`([^`]+)`', ' '.join(paragraph.split('\n')))


def ctest_commands(line):
    """(command, presets built before it on the line) for each ctest command
    of a line of commands joined with &&, || or ;."""
    built = []
    for part in re.split(r'&&|\|\||;', line):
        part = part.strip()
        if CTEST_WORD.match(part):
            yield part, list(built)
            continue
        words = part.split()
        if words[:3] == ['cmake', '--build', '--preset'] and len(words) > 3:
            built.append(words[3])
        elif words[:1] == ['./test.sh']:
            built.append(words[1] if len(words) > 1 and not words[1].startswith('-') else 'ci')


def test_presets(source):
    with open(os.path.join(source, 'CMakePresets.json'), encoding='utf-8') as presets:
        return json.load(presets)['testPresets']


SUBDIRS = re.compile(r'^subdirs\("([^"]*)"\)$', re.M)


def scratch_tree(build, directory):
    """A build tree in `directory` whose tests are those of `build`: its
    top-level test file with each folder named by its path in `build`
    (ctest runs the tests of those folders where they are, and keeps its
    own files in `directory`)."""
    build = os.path.abspath(build)
    with open(os.path.join(build, 'CTestTestfile.cmake'), encoding='utf-8') as original:
        text = original.read()
    text = SUBDIRS.sub(lambda folder: 'subdirs("%s")' % os.path.join(build, folder.group(1)), text)
    os.makedirs(directory)
    with open(os.path.join(directory, 'CTestTestfile.cmake'), 'w', encoding='utf-8') as copy:
        copy.write(text)


def scratch_checkout(source, build, presets):
    """A directory with the checkout's presets and build/PRESET for each of
    `presets`, each with the tests of the tree this check runs in."""
    scratch = tempfile.mkdtemp(prefix='doc-test-commands-')
    with open(os.path.join(source, 'CMakePresets.json'), encoding='utf-8') as original:
        text = original.read()
    with open(os.path.join(scratch, 'CMakePresets.json'), 'w', encoding='utf-8') as copy:
        copy.write(text)
    for preset in presets:
        scratch_tree(build, os.path.join(scratch, 'build', preset))
    return scratch


def listed_tests(command, cwd, list_only=True):
    """(status, number of tests listed, output) of `command -N` (or of the
    command as it is) run in cwd."""
    result = subprocess.run(['bash', '-c', command + (' -N' if list_only else '')], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=300, check=False)
    total = re.search(r'^Total Tests: (\d+)$', result.stdout, re.M)
    return result.returncode, int(total.group(1)) if total else 0, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--source', required=True)
    parser.add_argument('--build', required=True)
    arguments = parser.parse_args()
    problems = []
    checked = 0
    scratches = []
    try:
        for document in documents(arguments.source):
            name = os.path.relpath(document, arguments.source)
            with open(document, encoding='utf-8') as markdown:
                lines = list(command_lines(markdown.read()))
            for line in lines:
                for command, built in ctest_commands(line):
                    checked += 1
                    scratch = scratch_checkout(arguments.source, arguments.build, ['ci'] + built)
                    scratches.append(scratch)
                    status, total, output = listed_tests(command, scratch)
                    if status != 0 or total == 0:
                        problems.append(f'{name}: `{command}` lists {total} tests (status {status}) after ./test.sh'
                                        f'{" and " + ", ".join(built) if built else ""}:\n' +
                                        '\n'.join('    ' + l for l in output.strip().split('\n')[-6:]))
        # Each test preset fails a run that finds no test (a listing, -N,
        # never fails for that: the run itself does, and runs nothing).
        presets = [preset['name'] for preset in test_presets(arguments.source)]
        scratch = scratch_checkout(arguments.source, arguments.build, presets)
        scratches.append(scratch)
        for preset in presets:
            status, _, _ = listed_tests(f'ctest --preset {shlex.quote(preset)} -R "^no test is named so$"',
                                             scratch, list_only=False)
            if status == 0:
                problems.append(f'CMakePresets.json: the test preset {preset} passes a run that finds no test')
    finally:
        for scratch in scratches:
            subprocess.run(['rm', '-rf', scratch], check=False)
    if checked == 0:
        problems.append('no ctest command found in README.md and docs/: the extraction is broken')
    for problem in problems:
        print(problem)
    print(f'{checked} documented test commands checked, {len(problems)} problems')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
