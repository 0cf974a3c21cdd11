#!/usr/bin/env python3
"""Checks the layering of the source tree from its #include lines.

Every project file (C and C++ sources and headers) is read; each quoted
include that names a file of the project is resolved and checked against the
layers the including file may use. The script fails (exit status 1) on

  - an include a layer may not make (a lower layer reaching up, the app
    reaching into the library's internals, a source file including test code),
  - an include cycle between folders of the source tree (a folder is the
    directory of a file; the foundation's sub-folders are folders of their own),
  - a source of the audiences or attribution layer that looks the engine up
    (GWLMeasurementRegistry::sharedInstance): it is handed its lookup by
    whoever composes it; a storage source that reads the registry at all: the
    database is handed its configuration,
  - a source of an engine stage's folder that looks a collaborator up (a
    shared instance, the registry, an installed hook): a stage is handed them,
  - a public header (the public interface's, the interop connector's)
    reaching, directly or through the headers it includes, anything beyond
    the platform and the few value headers its declarations take: the
    engine, the entry class and the rest of the library stay behind its
    source file, so that including it builds none of them,
  - the engine reaching up to the entry class above it: an engine file
    (analytics/measurement/GWLMeasurement*, GWLSessionReporter*) that includes
    the entry class's or the public class's header, or asks for their shared
    instances. The engine talks to the entry class only through the
    GWLAnalyticsEntry it was handed, and to the layers above it through the
    seams it was handed (GWLMeasurementSeams), which only the seams' own
    source looks up among the installed ones.

Tests, fuzz targets and benchmarks under tests/, fuzz/ and bench/ mirror the
tree: they may include what the layer they test may include, the whole of
that layer (a test of one foundation folder may drive it with another's
collaborators) and their own support files.

Usage: check_layering.py [--root DIR] [--exclude PATH]... [--expect REGEX]...

With --expect the script checks itself on a tree built to break the rules:
it succeeds only when the check fails and every REGEX matches a problem.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = ('.h', '.hh', '.hpp', '.c', '.cc', '.cpp', '.inc')
SKIPPED_DIRECTORIES = {'.git', 'build', 'node_modules'}
TEST_TREES = ('tests/', 'fuzz/', 'bench/')
PROJECT_TOP = ('platform/', 'base/', 'security/', 'privacy/', 'analytics/', 'ads/', 'app/', 'tools/') + TEST_TREES

ODM = 'ads/conversion_tracking/app_conversion/odm/'
CRYPTO = ['privacy/', 'security/', 'base/', 'platform/']
FOUNDATION = 'analytics/foundation/'
FOUNDATION_FOLDERS = ['core', 'values', 'config', 'storage', 'experiments']  # lowest first
BELOW_FOUNDATION = ['analytics/wire/'] + CRYPTO

# Headers of the library the app may include besides its own bridge
# (app/AppAnalytics.h, which includes nothing of the library): the public
# class, which app/analytics/ implements the bridge over.
PUBLIC_INTERFACE = ['analytics/measurement/CVNAnalytics.h']
# The public headers: the public interface and the interop connector that
# sibling libraries use beside it.
PUBLIC_HEADERS = PUBLIC_INTERFACE + ['analytics/measurement/CVNAnalyticsConnector.h']
# All that a public header may reach, through every header it includes: the
# platform and these headers of the library, which hold the values their
# declarations take (the event parameters, a store transaction, a listener's
# token) and include nothing of the library beyond each other. The entry
# class, the engine and its stages stay out.
PUBLIC_HEADER_CLOSURE = ['platform/', 'analytics/foundation/values/GWLValue.h',
                         'analytics/attribution/GWLStoreTransactionValues.h',
                         'analytics/measurement/GWLLogEventListenerToken.h'] + PUBLIC_HEADERS

# The engine's stages that are folders (and targets) of their own: each uses
# only the layers below the engine, never the rest of analytics/measurement/.
ENGINE_STAGE_FOLDERS = ['analytics/measurement/automatic_events/', 'analytics/measurement/bundling/',
                        'analytics/measurement/config_fetch/', 'analytics/measurement/sampling/',
                        'analytics/measurement/sessions/', 'analytics/measurement/state/',
                        'analytics/measurement/upload/', 'analytics/measurement/user_properties/',
                        'analytics/measurement/write/']
# What every stage shares, published by the engine: any stage may read it.
ENGINE_SHARED_STATE = 'analytics/measurement/state/'
# Consent in one folder: it builds on the layers below the engine alone; the
# entry class, the identity, the engine and the stages that read consent are
# handed its instance.
CONSENT = 'analytics/measurement/consent/'

# Each layer (a path prefix) and the prefixes it may include, itself among them.
LAYERS = {
    'platform/': ['platform/'],
    'base/': ['base/', 'platform/'],
    'security/': ['security/', 'base/', 'platform/'],
    'privacy/': CRYPTO,
    'analytics/wire/': ['analytics/wire/', 'platform/'],
    'analytics/audiences/': ['analytics/audiences/', FOUNDATION] + BELOW_FOUNDATION,
    'analytics/attribution/': ['analytics/attribution/', ODM, 'analytics/audiences/', FOUNDATION] + BELOW_FOUNDATION,
    ODM: [ODM, 'analytics/attribution/', 'analytics/audiences/', FOUNDATION] + BELOW_FOUNDATION,
    'analytics/measurement/': ['analytics/measurement/', 'analytics/attribution/', ODM, 'analytics/audiences/',
                               FOUNDATION] + BELOW_FOUNDATION,
    'app/': ['app/', 'platform/'] + PUBLIC_INTERFACE,
    # Executables are composition roots: any layer, never test code.
    'tools/': [p for p in PROJECT_TOP if p not in TEST_TREES],
}
for stage in ENGINE_STAGE_FOLDERS:
    LAYERS[stage] = [stage, FOUNDATION] + BELOW_FOUNDATION
    if stage != ENGINE_SHARED_STATE:
        LAYERS[stage].insert(1, ENGINE_SHARED_STATE)
# The bundling pass runs the sampling stage it is handed.
LAYERS['analytics/measurement/bundling/'].insert(1, 'analytics/measurement/sampling/')
# The bundling pass writes "_lte", "_se" and the "_npa" refresh through the user-properties stage it is handed.
LAYERS['analytics/measurement/bundling/'].insert(1, 'analytics/measurement/user_properties/')
# The sessions set their properties through the user properties; the automatic
# events hand on the sessions' "_s" and write the first open's properties.
LAYERS['analytics/measurement/sessions/'].insert(1, 'analytics/measurement/user_properties/')
LAYERS['analytics/measurement/automatic_events/'][1:1] = ['analytics/measurement/sessions/',
                                                          'analytics/measurement/user_properties/']
# An upload attempt runs a bundling pass first and, once the configuration
# expired, the configuration fetch.
LAYERS['analytics/measurement/upload/'][1:1] = ['analytics/measurement/bundling/',
                                                'analytics/measurement/config_fetch/']
# The write pipeline keeps the sessions going as events arrive, and sets "_lair"
# through the user-properties stage it is handed.
LAYERS['analytics/measurement/write/'][1:1] = ['analytics/measurement/sessions/',
                                               'analytics/measurement/user_properties/']
LAYERS[CONSENT] = [CONSENT, FOUNDATION] + BELOW_FOUNDATION
# The stages that read or change consent ask the consent decisions they are handed.
for stage in ['analytics/measurement/config_fetch/', 'analytics/measurement/user_properties/']:
    LAYERS[stage].insert(1, CONSENT)
for index, folder in enumerate(FOUNDATION_FOLDERS):
    LAYERS[FOUNDATION + folder + '/'] = [FOUNDATION + f + '/' for f in FOUNDATION_FOLDERS[:index + 1]] + BELOW_FOUNDATION
# A foundation file outside the five folders may use any of them.
LAYERS[FOUNDATION] = [FOUNDATION] + BELOW_FOUNDATION

# The engine's files, and what they may not name although their layer may
# include it: the classes above the engine.
ENGINE_FILES = re.compile(r'^analytics/measurement/((GWLMeasurement|GWLSessionReporter)[^/]*|'
                          r'(config_fetch|sampling|automatic_events|bundling|sessions|state|upload|user_properties|write)/.*)$')
ABOVE_ENGINE = ['analytics/measurement/GWLAnalytics.h', 'analytics/measurement/CVNAnalytics.h',
                'analytics/foundation/config/GWLInstalledHook.h']
ENGINE_COMPOSITION = ['analytics/measurement/GWLMeasurementSeams.cc']
ABOVE_ENGINE_CALL = re.compile(r'\b(GWLAnalytics|CVNAnalytics)::sharedInstance\b')

# The audiences and attribution layers are handed the engine's calls by
# whoever composes them; none of their sources looks the engine up itself.
HANDED_ENGINE = re.compile(r'^analytics/(audiences|attribution)/')
ENGINE_LOOKUP_CALL = re.compile(r'\bGWLMeasurementRegistry::sharedInstance\b')
# The engine's stages are handed their collaborators in their constructors:
# none looks one up (a shared instance, the registry, an installed hook).
# A stage's header describes the stage alone: it never names the engine class
# (the engine composes the stages; a stage does not know who holds it).
STAGE_NAMES_ENGINE = re.compile(r'\bGWLMeasurement\b')
STAGE_LOOKUP_CALL = re.compile(r'\b(\w+::sharedInstance|GWLMeasurementRegistry::\w+|GWLInstalledHook<\w+>::get)\b')
# The storage is handed its configuration and clock by the engine that opens it.
HANDED_STORAGE = re.compile(r'^analytics/foundation/storage/')
REGISTRY_CALL = re.compile(r'\bGWLMeasurementRegistry::\w+')

# Cycles the tree has today, each to be broken by the owner of its folders; a
# cycle is excused only while its folders are exactly these.
KNOWN_CYCLES = []

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    """The longest layer prefix of a source path, or None."""
    best = None
    for prefix in LAYERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    return best


def test_tree_of(path):
    return next((tree for tree in TEST_TREES if path.startswith(tree)), None)


def allowed_for(path):
    """What `path` may include (a list of prefixes), or None for anything."""
    tree = test_tree_of(path)
    if tree is None:
        layer = layer_of(path)
        return None if layer is None else LAYERS[layer]
    mirrored = path[len(tree):]
    layer = layer_of(mirrored)
    if layer is None:
        return None
    allowed = list(LAYERS[layer]) + list(TEST_TREES)
    if layer.startswith(FOUNDATION):
        allowed.append(FOUNDATION)
    else:
        allowed.append(layer)
    return allowed


def project_files(root, excluded):
    for directory, subdirectories, names in os.walk(root):
        relative_directory = os.path.relpath(directory, root)
        relative_directory = '' if relative_directory == '.' else relative_directory.replace(os.sep, '/') + '/'
        subdirectories[:] = sorted(d for d in subdirectories
                                   if d not in SKIPPED_DIRECTORIES and
                                   not any((relative_directory + d + '/').startswith(e) for e in excluded))
        for name in sorted(names):
            path = relative_directory + name
            if name.endswith(SOURCE_SUFFIXES) and path.startswith(PROJECT_TOP):
                yield path


def resolve(root, including, name):
    """The project path an include names, or None for a file outside the project."""
    candidates = [os.path.normpath(os.path.join(os.path.dirname(including), name)).replace(os.sep, '/')]
    if name.startswith(PROJECT_TOP):
        candidates.append(os.path.normpath(name).replace(os.sep, '/'))
    tree = test_tree_of(including)
    if tree is not None:
        candidates.append(tree + name)
        candidates.append('tests/' + name)  # the tests' include root
    for candidate in candidates:
        if not candidate.startswith('..') and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    # A generated header (the wire messages) is named by its place in the tree.
    if name.startswith(PROJECT_TOP) and '..' not in name.split('/'):
        return name
    return None


def strongly_connected(graph):
    """Tarjan's algorithm over {node: set(nodes)}; the components with more than one node."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    components = []
    counter = [0]

    def visit(node):
        work = [(node, iter(sorted(graph.get(node, ()))))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter[0]
                    counter[0] += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[current] = min(low[current], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[current])
            if low[current] == index[current]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == current:
                        break
                if len(component) > 1:
                    components.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return components


def public_header_problems(includes):
    """What the public headers reach beyond PUBLIC_HEADER_CLOSURE.

    `includes` maps each project file to the project paths it includes, in
    order; each problem names a shortest include chain that reaches the file.
    """
    problems = []
    for header in PUBLIC_HEADERS:
        if header not in includes:
            continue
        through = {header: None}
        queue = [header]
        while queue:
            current = queue.pop(0)
            for target in includes.get(current, ()):
                if target in through:
                    continue
                through[target] = current
                queue.append(target)
                if not any(target.startswith(prefix) for prefix in PUBLIC_HEADER_CLOSURE):
                    chain = [target]
                    while chain[-1] != header:
                        chain.append(through[chain[-1]])
                    problems.append('%s: a public header reaches %s (%s); it includes only values' %
                                    (header, target, ' -> '.join(reversed(chain))))
    return problems


def check(root, excluded, known_cycles):
    problems = []
    includes = {}  # project file -> the project paths it includes, in order
    edges = {}     # folder -> set of folders it includes
    examples = {}  # (from folder, to folder) -> "file:line includes name"
    files = 0
    for path in project_files(root, excluded):
        files += 1
        allowed = allowed_for(path)
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
            for number, line in enumerate(source, 1):
                engine_file = (test_tree_of(path) is None and ENGINE_FILES.match(path) and
                               path not in ENGINE_COMPOSITION)
                if engine_file and ABOVE_ENGINE_CALL.search(line):
                    problems.append('%s:%d: the engine asks for %s, a class above it' %
                                    (path, number, ABOVE_ENGINE_CALL.search(line).group(0)))
                if (test_tree_of(path) is None and HANDED_ENGINE.match(path) and
                        ENGINE_LOOKUP_CALL.search(line)):
                    problems.append('%s:%d: looks the engine up (%s); it is handed its engine lookup' %
                                    (path, number, ENGINE_LOOKUP_CALL.search(line).group(0)))
                if (test_tree_of(path) is None and any(path.startswith(stage) for stage in ENGINE_STAGE_FOLDERS) and
                        STAGE_LOOKUP_CALL.search(line)):
                    problems.append('%s:%d: a stage looks up %s; it is handed its collaborators' %
                                    (path, number, STAGE_LOOKUP_CALL.search(line).group(0)))
                if (test_tree_of(path) is None and path.endswith('.h') and
                        any(path.startswith(stage) for stage in ENGINE_STAGE_FOLDERS) and
                        STAGE_NAMES_ENGINE.search(line)):
                    problems.append('%s:%d: a stage header names the engine class' % (path, number))
                if test_tree_of(path) is None and HANDED_STORAGE.match(path) and REGISTRY_CALL.search(line):
                    problems.append('%s:%d: the storage reads the registry (%s); it is handed what it reads' %
                                    (path, number, REGISTRY_CALL.search(line).group(0)))
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(root, path, match.group(1))
                if target is None or target == path:
                    continue
                includes.setdefault(path, []).append(target)
                if allowed is not None and not any(target.startswith(prefix) for prefix in allowed):
                    tree = test_tree_of(path) or ''
                    named = match.group(1) if match.group(1) == target else '%s (%s)' % (match.group(1), target)
                    problems.append('%s:%d: includes %s, which %s may not include' %
                                    (path, number, named, tree + (layer_of(path[len(tree):]) or path)))
                if engine_file and target in ABOVE_ENGINE:
                    problems.append('%s:%d: the engine includes %s; it is handed what that header reaches' % (path, number, target))
                if test_tree_of(path) is None and test_tree_of(target) is None:
                    source_folder = os.path.dirname(path)
                    target_folder = os.path.dirname(target)
                    if source_folder != target_folder:
                        edges.setdefault(source_folder, set()).add(target_folder)
                        examples.setdefault((source_folder, target_folder), '%s:%d includes %s' %
                                            (path, number, target))
    problems.extend(public_header_problems(includes))
    for component in strongly_connected(edges):
        members = set(component)
        if members in known_cycles:
            continue
        links = ['  ' + examples[(a, b)] for a in component for b in sorted(edges.get(a, ())) if b in members]
        problems.append('include cycle between folders %s:\n%s' % (', '.join(component), '\n'.join(links)))
    return files, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument('--exclude', action='append', default=[],
                        help='a path (relative to the root) whose files are not checked')
    parser.add_argument('--expect', action='append', default=[],
                        help='a problem the check must report (the check must fail)')
    arguments = parser.parse_args()
    excluded = [e.rstrip('/') + '/' for e in arguments.exclude]
    known_cycles = [] if arguments.expect else KNOWN_CYCLES
    files, problems = check(os.path.abspath(arguments.root), excluded, known_cycles)
    if files == 0:
        print('layering: no project files under %s' % arguments.root)
        return 1
    for problem in problems:
        print('layering: ' + problem)
    if arguments.expect:
        missing = [e for e in arguments.expect if not any(re.search(e, p) for p in problems)]
        for expectation in missing:
            print('layering: expected a problem matching %r, found none' % expectation)
        return 0 if problems and not missing else 1
    if problems:
        print('layering: %d problem(s) in %d files' % (len(problems), files))
        return 1
    print('layering: %d files, no problems' % files)
    return 0


if __name__ == '__main__':
    sys.exit(main())
