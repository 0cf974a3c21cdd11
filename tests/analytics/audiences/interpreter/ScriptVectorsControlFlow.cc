// The script vectors of control flow: the control commands, switch with its
// fall-through, and loops with their per-iteration scopes and closures.
#include "ScriptVectorRows.h"

using namespace script;

namespace script_vectors {
namespace {

// Rows of if, the ternary, break, continue, return, expression lists, function declarations and
// method calls. The error rows check how each command rejects a wrong count or kind of statements.
void controlRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "control");
  // The if command takes a condition, a then branch and an optional else branch. A branch may be a
  // single expression, and an untaken or missing branch answers undefined.
  only("undefined", {C(22, {B(true)})}, "if with only a condition");
  only("5", {C(22, {B(true), N(5)})}, "if whose branch is a plain expression");
  only("6", {C(22, {B(false), N(5), N(6)})}, "if takes the else branch");
  only("undefined", {C(22, {B(false), N(5)})}, "if without the branch taken");
  // An if with no statement, or with four, is rejected with error 9.
  only("error 9", {C(22)}, "if without a condition");
  only("error 9", {C(22, {B(true), N(1), N(2), N(3)})}, "if with four statements");
  // Trace: n counts up for i = 0, 1 and 2. At i = 3 the branch's list runs the break and the loop
  // ends, so n is 3.
  js("3",
     {Let("n", N(0)), ForCount("i", 0, 10, {C(22, {C(12, {Var("i"), N(3)}), List({C(4)})}), Inc("n")}), Var("n")},
     "(() => { let n = 0; for (let i = 0; i < 10; i++) { if (i == 3) break; n++; } return n; })()");
  js("\"b\"", {C(39, {B(false), S("a"), S("b")})}, "false ? 'a' : 'b'");
  // Only the chosen branch of the ternary is evaluated: the assignment x = 2 never runs, so x is
  // still 1.
  js("[\"a\", 1]", {Let("x", N(1)), Let("r", C(39, {B(true), S("a"), Set("x", N(2))})), Arr({Var("r"), Var("x")})},
     "(() => { let x = 1; let r = true ? 'a' : (x = 2); return [r, x]; })()");
  // break and continue reject any argument, and return rejects a second one.
  only("error 9", {C(4, {N(1)})}, "break with an argument");
  only("error 9", {C(6, {N(1)})}, "continue with an argument");
  only("error 9", {C(36, {N(1), N(2)})}, "return with two arguments");
  // A return with no value makes the call answer undefined.
  js("undefined", {Let("f", Fn("", {}, {C(36)})), Invoke("f")},
     "(() => { let f = function () { return; }; return f(); })()");
  // A break inside an expression list is not passed on as control; the row expects error 10.
  only("error 10", {C(13, {N(1), C(4)})}, "expressionList holding a break");
  // The expression list evaluates each item in turn and answers the last one, 3.
  js("3", {C(13, {N(1), N(2), N(3)})}, "(1, 2, 3)");
  only("error 9", {C(13)}, "expressionList without an expression");
  // f is declared as a variable and set to 1, then a block declares a function f. The row expects
  // typeof f after the block to be "function", so the block's declaration reached the outer f, as
  // in non-strict JavaScript.
  js("\"function\"",
     {C(41, {S("f")}), Set("f", N(1)), C(53, {C(50, {S("f"), Arr({}), N(1)})}), C(40, {Var("f")})},
     "(() => { var f = 1; { function f() { return 1; } } return typeof f; })()");
  // A function declaration takes its name, an array of parameter names and then its body
  // statements; here the function is called as add(1, 2).
  js("3",
     {C(50, {S("add"), Arr({S("a"), S("b")}), Ret(C(0, {Var("a"), Var("b")}))}), Invoke("add", {N(1), N(2)})},
     "(() => { function add(a, b) { return a + b; } return add(1, 2); })()");
  // A parameter with no matching argument reads as undefined.
  js("undefined", {C(50, {S("g"), Arr({S("a"), S("b")}), Ret(Var("b"))}), Invoke("g", {N(1)})},
     "(() => { function g(a, b) { return b; } return g(1); })()");
  // Calls one after another, some of them leaving a closure over their scope,
  // one calling itself: each sees only its own parameters and constants.
  js("[2, 3, 4, 6]",
     {C(50, {S("f"), Arr({S("x")}), C(52, {S("y"), C(0, {Var("x"), N(1)})}),
             Ret(C(39, {C(25, {Var("x"), N(2)}), Fn("", {}, {Ret(Var("y"))}), Var("y")}))}),
      C(50, {S("g"), Arr({S("n")}), C(52, {S("m"), Var("n")}),
             C(22, {C(12, {Var("n"), N(0)}), List({Ret(N(0))})}),
             Ret(C(0, {Invoke("g", {C(37, {Var("n"), N(1)})}), Var("m")}))}),
      Let("a", Invoke("f", {N(1)})), Let("b", Invoke("f", {N(2)})), Let("c", Invoke("f", {N(3)})),
      Arr({Invoke("a"), Var("b"), Invoke("c"), Invoke("g", {N(3)})})},
     "(() => { function f(x) { const y = x + 1; return x % 2 ? () => y : y; } "
     "function g(n) { const m = n; if (n == 0) return 0; return g(n - 1) + m; } "
     "let a = f(1), b = f(2), c = f(3); return [a(), b, c(), g(3)]; })()");
  // toString of an anonymous function answers the empty text here, so the row is named rather than
  // matched to JavaScript.
  only("\"\"", {Call(Fn("", {}, {}), "toString")}, "an anonymous function expression has the empty name");
  only("error 9", {C(51, {S("f")})}, "functionExpression without a parameter list");
  only("error 10", {C(51, {S("f"), N(1)})}, "functionExpression whose parameter list is no array");
  // Calling a method that a number does not have gives error 17.
  only("error 17", {Call(N(1), "nope")}, "an unknown method of a number");
  // The callMethod rows check its three statements: the receiver, the method name as text and the
  // arguments as an array.
  only("error 10", {C(2, {N(1), N(2), List({})})}, "callMethod with a name that is no text");
  only("error 10", {C(2, {S("a"), S("charAt"), N(1)})}, "callMethod with arguments that are no array");
  only("error 9", {C(2, {S("a"), S("charAt")})}, "callMethod with two statements");
  // runStatements needs its value to be an array.
  only("error 10", {C(5, {N(1)})}, "runStatements of a value that is no array");
  // Running the list answers the value of its last statement, 2.
  only("2", {C(9, {List({N(1), N(2)})})}, "runStatements runs the list");
  // statementList answers an array of its statements' values.
  only("[1, 2]", {C(46, {N(1), N(2)})}, "statementList answers its statements");
}

// Rows of switch, whose statements are the discriminant, an array of case values and an array of
// case bodies. A matched case runs its body and every body after it until a break.
void switchRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "switch");
  // Cases are matched with strict equality: the number 1 does not match the text '1', so r keeps
  // "none".
  js("\"none\"",
     {Let("r", S("none")), C(38, {N(1), List({S("1")}), List({Body({Set("r", S("str"))})})}), Var("r")},
     "(() => { let r = 'none'; switch (1) { case '1': r = 'str'; } return r; })()");
  // Builds a switch over cases 1 and 2 whose bodies append "1" and "2" to r. withDefault adds a
  // third body, one more than there are case values, which runs as the default; breakAfterTwo ends
  // the second body with a break.
  auto threeCases = [](double discriminant, bool withDefault, bool breakAfterTwo) {
    GWLPValueRef bodies =
        withDefault ? List({Body({Append("r", S("1"))}),
                            Body(breakAfterTwo ? Values{Append("r", S("2")), C(4)} : Values{Append("r", S("2"))}),
                            Body({Append("r", S("d"))})})
                    : List({Body({Append("r", S("1"))}), Body({Append("r", S("2"))})});
    // r starts as the empty text, and the program answers r after the switch.
    return GWLPValueList{Let("r", S("")), C(38, {N(discriminant), List({N(1), N(2)}), bodies}), Var("r")};
  };
  // Discriminant 1 matches the first case and falls through both later bodies: "" + "1" + "2" +
  // "d" gives "12d".
  js("\"12d\"", threeCases(1, true, false),
     "(() => { let r = ''; switch (1) { case 1: r += '1'; case 2: r += '2'; default: r += 'd'; } return r; })()");
  // Discriminant 3 matches no case, so only the default body runs, giving "d".
  js("\"d\"", threeCases(3, true, false),
     "(() => { let r = ''; switch (3) { case 1: r += '1'; case 2: r += '2'; default: r += 'd'; } return r; })()");
  // With no default and no match, no body runs and r stays empty.
  js("\"\"", threeCases(3, false, false),
     "(() => { let r = ''; switch (3) { case 1: r += '1'; case 2: r += '2'; } return r; })()");
  // The break after the second body stops the fall-through before the default, giving "12".
  js("\"12\"", threeCases(1, true, true),
     "(() => { let r = ''; switch (1) { case 1: r += '1'; case 2: r += '2'; break; default: r += 'd'; } return r; "
     "})()");
  // A switch answers undefined even when the body it runs ends with a value, here 7.
  only("undefined", {C(38, {N(1), List({N(1)}), List({Body({N(7)})})})}, "a switch answers undefined");
  // A continue in a case body goes to the enclosing loop: at i = 1 the append is skipped, leaving
  // "02".
  js("\"02\"",
     {Let("r", S("")),
      ForCount("i", 0, 3, {C(38, {Var("i"), List({N(1)}), List({Body({C(6)})})}), Append("r", Var("i"))}), Var("r")},
     "(() => { let r = ''; for (let i = 0; i < 3; i++) { switch (i) { case 1: continue; } r += i; } return r; })()");
  // A break in a case body only leaves the switch, so every i is appended, giving "012".
  js("\"012\"",
     {Let("r", S("")),
      ForCount("i", 0, 3, {C(38, {Var("i"), List({N(1)}), List({Body({C(4)})})}), Append("r", Var("i"))}), Var("r")},
     "(() => { let r = ''; for (let i = 0; i < 3; i++) { switch (i) { case 1: break; } r += i; } return r; })()");
  // A return in a case body leaves the whole function, so the later return 'other' is never
  // reached.
  js("\"one\"",
     {Let("f", Fn("", {"x"}, {C(38, {Var("x"), List({N(1)}), List({Body({Ret(S("one"))})})}), Ret(S("other"))})),
      Invoke("f", {N(1)})},
     "(() => { let f = function (x) { switch (x) { case 1: return 'one'; } return 'other'; }; return f(1); })()");
  // These error rows cover cases that are no array, a matched case with no body, and a switch with
  // only two statements.
  only("error 9", {C(38, {N(1), N(2), List({})})}, "switch whose cases are no array");
  only("error 9", {C(38, {N(1), List({N(1)}), List({})})}, "switch whose matching case has no body");
  only("error 9", {C(38, {N(1), List({})})}, "switch with two statements");
}

// Rows of the loop commands: counted loops, for-in and for-of with per-iteration or shared
// variables, the general loop, and their errors.
void loopsRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "loops");
  // Each iteration of the counted loop has its own i, so the three closures answer 0, 1 and 2
  // instead of the final 3.
  js("[0, 1, 2]", {Let("fs", Arr({})), ForCount("i", 0, 3, {Push("fs", Fn("", {}, {Ret(Var("i"))}))}), CallEach("fs")},
     "(() => { let fs = []; for (let i = 0; i < 3; i++) fs.push(() => i); return fs.map(f => f()); })()");
  // for-in over a text yields its indexes as texts, each in its own iteration scope, so the
  // closures answer "0", "1" and "2".
  js("[\"0\", \"1\", \"2\"]",
     {Let("fs", Arr({})), C(55, {S("k"), S("abc"), List({Push("fs", Fn("", {}, {Ret(Var("k"))}))})}),
      CallEach("fs")},
     "(() => { let fs = []; for (let k in 'abc') fs.push(() => k); return fs.map(f => f()); })()");
  // for-of over an array gives each closure its own v.
  js("[1, 2, 3]",
     {Let("fs", Arr({})),
      C(66, {S("v"), Arr({N(1), N(2), N(3)}), List({Push("fs", Fn("", {}, {Ret(Var("v"))}))})}), CallEach("fs")},
     "(() => { let fs = []; for (let v of [1, 2, 3]) fs.push(() => v); return fs.map(f => f()); })()");
  // An iteration scope that no closure kept may serve the next item: the
  // closures that were kept still see their own item, and a constant
  // declared in the body is declared afresh.
  js("[\"0\", \"2\"]",
     {Let("fs", Arr({})),
      C(54, {S("k"), S("abc"),
             List({C(22, {C(21, {Var("k"), S("1")}), List({Push("fs", Fn("", {}, {Ret(Var("k"))}))})})})}),
      CallEach("fs")},
     "(() => { let fs = []; for (const k in 'abc') { if (k !== '1') fs.push(() => k); } "
     "return fs.map(f => f()); })()");
  // The constant w is declared in the body on every iteration, and each fresh declaration lets it
  // take 2, 4 and then 6.
  js("[2, 4, 6]",
     {Let("r", Arr({})),
      C(65, {S("v"), Arr({N(1), N(2), N(3)}),
             List({C(52, {S("w"), C(26, {Var("v"), N(2)})}), Push("r", Var("w"))})}),
      Var("r")},
     "(() => { let r = []; for (const v of [1, 2, 3]) { const w = v * 2; r.push(w); } return r; })()");
  // for-of over a text yields its characters one by one.
  js("[\"a\", \"b\"]", {Let("r", Arr({})), C(65, {S("c"), S("ab"), List({Push("r", Var("c"))})}), Var("r")},
     "(() => { let r = []; for (const c of 'ab') r.push(c); return r; })()");
  // for-in over a text yields "0" and "1", its indexes as texts.
  js("[\"0\", \"1\"]", {Let("r", Arr({})), C(54, {S("k"), S("ab"), List({Push("r", Var("k"))})}), Var("r")},
     "(() => { let r = []; for (const k in 'ab') r.push(k); return r; })()");
  // Here the loop assigns to the var k declared beforehand. All the closures share that one k and
  // see its last value, "1", which k still holds after the loop.
  js("[[\"1\", \"1\"], \"1\"]",
     {C(41, {S("k")}), Let("fs", Arr({})),
      C(47, {S("k"), S("ab"), List({Push("fs", Fn("", {}, {Ret(Var("k"))}))})}), Arr({CallEach("fs"), Var("k")})},
     "(() => { var k; let fs = []; for (k in 'ab') fs.push(() => k); return [fs.map(f => f()), k]; })()");
  // The same holds for for-of into a shared var v: every closure, and v itself, end at 6.
  js("[[6, 6], 6]",
     {C(41, {S("v")}), Let("fs", Arr({})),
      C(64, {S("v"), Arr({N(5), N(6)}), List({Push("fs", Fn("", {}, {Ret(Var("v"))}))})}),
      Arr({CallEach("fs"), Var("v")})},
     "(() => { var v; let fs = []; for (v of [5, 6]) fs.push(() => v); return [fs.map(f => f()), v]; })()");
  // continue skips the push for each even i, leaving [1, 3].
  js("[1, 3]",
     {Let("r", Arr({})),
      ForCount("i", 0, 5, {C(22, {C(12, {C(25, {Var("i"), N(2)}), N(0)}), List({C(6)})}), Push("r", Var("i"))}),
      Var("r")},
     "(() => { let r = []; for (let i = 0; i < 5; i++) { if (i % 2 == 0) continue; r.push(i); } return r; })()");
  // The counted loop's i is its own; the i declared before the loop stays 10.
  js("10", {Let("i", N(10)), ForCount("i", 0, 3, {}), Var("i")},
     "(() => { let i = 10; for (let i = 0; i < 3; i++) {} return i; })()");
  // forLet takes an array of names, a condition, an update and a body. The loop's i is kept apart
  // from the enclosing i, which stays 0 even though the loop counts to 3.
  only("0",
       {Let("i", N(0)), C(63, {List({S("i")}), C(23, {Var("i"), N(3)}), Inc("i"), List({})}), Var("i")},
       "forLet leaves the enclosing scope's loop variable as it was");
  // for-in over a number, null or undefined runs no iteration, so n stays 0.
  js("0",
     {Let("n", N(0)), C(55, {S("k"), N(5), List({Inc("n")})}), C(55, {S("k"), Null(), List({Inc("n")})}),
      C(55, {S("k"), Undefined(), List({Inc("n")})}), Var("n")},
     "(() => { let n = 0; for (let k in 5) n++; for (let k in null) n++; for (let k in undefined) n++; return n; "
     "})()");
  // Trace: setting a[2] = 3 on [1] leaves a hole at index 1, which for-of yields as undefined.
  js("[1, undefined, 3]",
     {Let("a", Arr({N(1)})), Put(Var("a"), N(2), N(3)), Let("r", Arr({})),
      C(66, {S("v"), Var("a"), List({Push("r", Var("v"))})}), Var("r")},
     "(() => { let a = [1]; a[2] = 3; let r = []; for (let v of a) r.push(v); return r; })()");
  // The general loop takes a condition, an update, a flag and a body. A true flag runs the first
  // body before any test, as in do-while, so n is 1 even though the condition is false.
  js("1", {Let("n", N(0)), C(42, {B(false), Undefined(), B(true), List({Inc("n")})}), Var("n")},
     "(() => { let n = 0; do { n++; } while (false); return n; })()");
  // With the flag false the condition is tested first, so neither the body nor the update Inc("n")
  // runs, and n stays 0.
  js("0", {Let("n", N(0)), C(42, {B(false), Inc("n"), B(false), List({Inc("n")})}), Var("n")},
     "(() => { let n = 0; while (false) { n++; } return n; })()");
  // This is the for (; i < 3; i++) form: the update runs after each body, so the loop pushes 0, 1
  // and 2.
  js("[0, 1, 2]",
     {Let("i", N(0)), Let("r", Arr({})), C(42, {C(23, {Var("i"), N(3)}), Inc("i"), B(false), List({Push("r", Var("i"))})}),
      Var("r")},
     "(() => { let i = 0, r = []; for (; i < 3; i++) r.push(i); return r; })()");
  // The first body runs untested, then the false condition ends the loop without running the
  // update, so i stays 0 instead of 5.
  only("0", {Let("i", N(0)), C(42, {B(false), Set("i", N(5)), B(true), List({})}), Var("i")},
       "the update does not run after the untested first body");
  // A return inside two nested loops leaves the function at once. The first pair with i * j == 2
  // is i = 1, j = 2.
  js("[1, 2]",
     {Let("f", Fn("", {},
                  {ForCount("i", 0, 3,
                            {ForCount("j", 0, 3,
                                      {C(22, {C(12, {C(26, {Var("i"), Var("j")}), N(2)}),
                                              List({Ret(Arr({Var("i"), Var("j")}))})})})}),
                   Ret(S("none"))})),
      Invoke("f")},
     "(() => { let f = function () { for (let i = 0; i < 3; i++) for (let j = 0; j < 3; j++) if (i * j == 2) "
     "return [i, j]; return 'none'; }; return f(); })()");
  // A break inside a nested block still ends the loop: n counts i = 0 and 1, then i = 2 breaks.
  js("2",
     {Let("n", N(0)), ForCount("i", 0, 5, {C(53, {C(22, {C(12, {Var("i"), N(2)}), List({C(4)})})}), Inc("n")}),
      Var("n")},
     "(() => { let n = 0; for (let i = 0; i < 5; i++) { { if (i == 2) break; } n++; } return n; })()");
  // Named properties come before the indexes; the items of a for-of are
  // taken once; a text is walked by UTF-16 units.
  differs("[\"x\", \"0\", \"2\"]",
          {Let("a", Arr({N(1)})), Put(Var("a"), N(2), N(3)), Put(Var("a"), S("x"), N(1)), Let("r", Arr({})),
           C(55, {S("k"), Var("a"), List({Push("r", Var("k"))})}), Var("r")},
          "(() => { let a = [1]; a[2] = 3; a.x = 1; let r = []; for (let k in a) r.push(k); return r; })()");
  // Trace: the body pushes 9 while a.length < 4, growing a to [1, 2, 9, 9]. Only the two items
  // taken at the start are visited, so r is [1, 2]; JavaScript's live iteration would also visit
  // the pushed 9s.
  differs("[1, 2]",
          {Let("a", Arr({N(1), N(2)})), Let("r", Arr({})),
           C(66, {S("v"), Var("a"),
                  List({C(22, {C(23, {Get(Var("a"), S("length")), N(4)}), List({Push("a", N(9))})}),
                        Push("r", Var("v"))})}),
           Var("r")},
          "(() => { let a = [1, 2]; let r = []; for (let v of a) { if (a.length < 4) a.push(9); r.push(v); } "
          "return r; })()");
  // The emoji is two UTF-16 units, so the body runs twice; JavaScript's for-of walks it as one
  // code point.
  differs("2", {Let("n", N(0)), C(66, {S("v"), Emoji(), List({Inc("n")})}), Var("n")},
          "(() => { let n = 0; for (const v of '\\u{1F600}') n++; return n; })()");
  // for-of over a number or over a map is rejected with error 16.
  only("error 16", {C(66, {S("v"), N(5), List({})})}, "for-of over a number");
  only("error 16", {C(64, {S("v"), Obj({}), List({})})}, "for-of over a map");
  // With the condition always true and an empty body, the loop runs until the instruction limit
  // stops it with error 18.
  only("error 18", {C(42, {B(true), Undefined(), B(false), List({})})},
       "a loop with an empty body still ends at the instruction limit");
  only("error 10", {C(42, {B(false), Undefined(), B(false), N(1)})}, "loop whose body is no array");
  only("error 10", {C(63, {N(1), B(false), Undefined(), List({})})}, "forLet whose names are no array");
  // The body is checked before iterating, so even the empty text, which has no keys, gives error
  // 10.
  only("error 10", {C(55, {S("k"), S(""), N(1)})}, "for-in whose body is no array, even without keys");
  only("error 9", {C(42, {B(false), Undefined(), B(false)})}, "loop with three statements");
}

}  // namespace

// Appends the groups in the order control, switch, loops, which sets their order in the table.
void AddControlFlowRows(std::vector<ScriptVector>& rows) {
  controlRows(rows);
  switchRows(rows);
  loopsRows(rows);
}

}  // namespace script_vectors
