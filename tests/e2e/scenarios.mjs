// The browser test's scenarios by name, read from browser_test.mjs, and the
// check of a TABULO_E2E_SCENARIOS pattern against them: a pattern that is no
// regular expression, or that matches no scenario, would run nothing and
// pass, so it is refused before anything starts.
//   node scenarios.mjs PATTERN   nothing and status 0 when PATTERN matches a
//                                scenario; else why, the scenarios, status 2
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

// The names given to scenario(...) in `source`.
export function scenarioNames(source) {
  return [...source.matchAll(/\bscenario\(\s*"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse('"' + m[1] + '"'));
}

// Why `pattern` selects no scenario of `names`; null when it selects one.
export function patternRefusal(pattern, names) {
  let expression;
  try {
    expression = new RegExp(pattern);
  } catch (error) {
    return "TABULO_E2E_SCENARIOS=" + JSON.stringify(pattern) + " is no regular expression (" + error.message + ")";
  }
  if (names.some((name) => expression.test(name))) return null;
  return "TABULO_E2E_SCENARIOS=" + JSON.stringify(pattern) + " matches none of the " + names.length +
         " scenarios, so nothing would run";
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const names = scenarioNames(fs.readFileSync(path.join(here, "browser_test.mjs"), "utf8"));
  const refusal = patternRefusal(process.argv[2] ?? "", names);
  if (refusal) {
    console.error("run_e2e.sh: " + refusal + "; the scenarios are:\n" + names.map((n) => "  " + n).join("\n"));
    process.exit(2);
  }
}
