// The script vectors of the operators: bitwise, equality, ordering, short-circuit,
// addition and the other arithmetic, assignment and declarations, property
// access and typeof.
#include "ScriptVectorRows.h"

using namespace script;

namespace script_vectors {
namespace {

// Rows of the bitwise operators, which convert both sides to 32-bit integers: 2147483648 wraps to
// -2147483648 and 4294967296 wraps to 0. The >>> operator reads the result as unsigned, so -1 >>>
// 0 is 4294967295.
void bitwiseRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "bitwise");
  js("-2147483648", {C(59, {N(2147483648.0), N(0)})}, "2147483648 | 0");
  js("2147483647", {C(59, {N(-2147483649.0), N(0)})}, "-2147483649 | 0");
  js("0", {C(59, {N(4294967296.0), N(0)})}, "4294967296 | 0");
  js("4294967295", {C(61, {N(4294967295.0), N(0)})}, "4294967295 >>> 0");
  js("4294967295", {C(61, {N(-1), N(0)})}, "-1 >>> 0");
  js("15", {C(61, {N(-1), N(28)})}, "-1 >>> 28");
  // Shift counts are taken modulo 32: 1 << 32 shifts by 0, and 1 << -1 shifts by 31.
  js("-2147483648", {C(57, {N(1), N(31)})}, "1 << 31");
  js("1", {C(57, {N(1), N(32)})}, "1 << 32");
  js("-2147483648", {C(57, {N(1), N(-1)})}, "1 << -1");
  // Conversion truncates toward zero. NaN and a map become 0, and '12' becomes 12.
  js("-5", {C(59, {N(-5.7), N(0)})}, "-5.7 | 0");
  js("0", {C(59, {NaN(), N(0)})}, "NaN | 0");
  js("-6", {C(58, {N(5)})}, "~5");
  // ~NaN is ~0, which is -1.
  js("-1", {C(58, {NaN()})}, "~NaN");
  js("-4", {C(60, {N(-8), N(1)})}, "-8 >> 1");
  js("1", {C(56, {N(5), N(3)})}, "5 & 3");
  js("6", {C(62, {N(5), N(3)})}, "5 ^ 3");
  js("0", {C(59, {Obj({}), N(0)})}, "({}) | 0");
  js("12", {C(59, {S("12"), N(0)})}, "'12' | 0");
  // Each operator needs its exact count of values: two for and, one for not.
  only("error 9", {C(56, {N(1)})}, "bitwiseAnd with one value");
  only("error 9", {C(58, {N(1), N(2)})}, "bitwiseNot with two values");
}

// Rows of loose and strict equality. Loose equality converts first: null equals only undefined,
// booleans and texts become numbers, and an array or map becomes its text before it is compared
// with a primitive.
void equalityRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "equality");
  js("true", {C(12, {Null(), Undefined()})}, "null == undefined");
  js("false", {C(12, {Null(), N(0)})}, "null == 0");
  js("false", {C(12, {Null(), S("")})}, "null == ''");
  js("false", {C(12, {Undefined(), N(0)})}, "undefined == 0");
  js("true", {C(12, {N(1), S("1")})}, "1 == '1'");
  js("true", {C(12, {N(1), B(true)})}, "1 == true");
  js("true", {C(12, {S(""), N(0)})}, "'' == 0");
  js("false", {C(12, {S("true"), B(true)})}, "'true' == true");
  // [5] turns into "5" and then into 5, and [1, 2] turns into "1,2".
  js("true", {C(12, {Arr({N(5)}), N(5)})}, "[5] == 5");
  js("true", {C(12, {Arr({N(5)}), S("5")})}, "[5] == '5'");
  js("true", {C(12, {Arr({N(1), N(2)}), S("1,2")})}, "[1, 2] == '1,2'");
  js("true", {C(12, {Obj({}), S("[object Object]")})}, "({}) == '[object Object]'");
  // Two objects are equal only when they are the same value, as the a == a row shows.
  js("false", {C(12, {Obj({}), Obj({})})}, "({}) == ({})");
  js("false", {C(12, {Arr({N(1)}), Arr({N(1)})})}, "[1] == [1]");
  js("false", {C(12, {NaN(), NaN()})}, "NaN == NaN");
  js("true", {Let("a", Arr({})), C(12, {Var("a"), Var("a")})}, "(() => { let a = []; return a == a; })()");
  js("false", {C(29, {Null(), Undefined()})}, "null != undefined");
  js("true", {C(29, {N(1), N(2)})}, "1 != 2");
  js("false", {C(20, {N(1), S("1")})}, "1 === '1'");
  // -0 and 0 are strictly equal, while NaN equals nothing, not even itself.
  js("true", {C(20, {N(0), C(27, {N(0)})})}, "0 === -0");
  js("false", {C(20, {NaN(), NaN()})}, "NaN === NaN");
  js("false", {C(20, {B(true), N(1)})}, "true === 1");
  js("true", {C(20, {S("a"), S("a")})}, "'a' === 'a'");
  js("false", {C(20, {Null(), Undefined()})}, "null === undefined");
  js("true", {C(21, {N(1), S("1")})}, "1 !== '1'");
  only("error 9", {C(12, {N(1)})}, "looseEquals with one statement");
  only("error 9", {C(20, {N(1), N(2), N(3)})}, "strictEquals with three statements");
}

// Rows of <, <=, > and >=. Two texts compare unit by unit, so '10' < '9'. Otherwise both sides
// become numbers, null as 0 and undefined as NaN, and any comparison with NaN is false, even
// undefined <= undefined.
void orderingRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "ordering");
  js("true", {C(23, {S("10"), S("9")})}, "'10' < '9'");
  js("false", {C(23, {N(10), S("9")})}, "10 < '9'");
  js("true", {C(23, {Null(), N(1)})}, "null < 1");
  js("false", {C(23, {Undefined(), N(1)})}, "undefined < 1");
  js("false", {C(24, {Undefined(), N(1)})}, "undefined <= 1");
  js("false", {C(18, {Undefined(), N(1)})}, "undefined > 1");
  js("false", {C(19, {Undefined(), N(1)})}, "undefined >= 1");
  js("false", {C(24, {Undefined(), Undefined()})}, "undefined <= undefined");
  js("true", {C(19, {Null(), N(0)})}, "null >= 0");
  // [2] becomes "2" and then 2, which is greater than 1.
  js("true", {C(18, {Arr({N(2)}), N(1)})}, "[2] > 1");
  js("false", {C(23, {NaN(), N(1)})}, "NaN < 1");
  js("false", {C(19, {N(1), NaN()})}, "1 >= NaN");
  // Both maps become "[object Object]". Equal texts are not less than each other, so <= is true.
  js("true", {C(24, {Obj({}), Obj({})})}, "({}) <= ({})");
  // Uppercase letters come before lowercase in unit order, so 'Z' < 'a'.
  js("true", {C(23, {S("Z"), S("a")})}, "'Z' < 'a'");
  js("true", {C(18, {S("b"), S("a")})}, "'b' > 'a'");
  // Canonically equivalent texts order as equal.
  differs("true", {C(24, {S("\u00e9"), S("e\u0301")})}, "'\\u00e9' <= 'e\\u0301'");
}

// Rows of &&, || and !. The right side is evaluated only when the left side does not decide the
// result, so x stays 1 in both assignment rows.
void shortCircuitRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "short-circuit");
  js("[0, 1]", {Let("x", N(1)), Let("r", C(1, {N(0), Set("x", N(2))})), Arr({Var("r"), Var("x")})},
     "(() => { let x = 1; let r = 0 && (x = 2); return [r, x]; })()");
  js("[\"a\", 1]", {Let("x", N(1)), Let("r", C(30, {S("a"), Set("x", N(2))})), Arr({Var("r"), Var("x")})},
     "(() => { let x = 1; let r = 'a' || (x = 2); return [r, x]; })()");
  js("\"x\"", {C(30, {S(""), S("x")})}, "'' || 'x'");
  // && and || answer one of their operands unchanged, not a boolean: 1 && 'b' gives 'b', and null
  // && 1 gives null.
  js("\"b\"", {C(1, {N(1), S("b")})}, "1 && 'b'");
  js("null", {C(1, {Null(), N(1)})}, "null && 1");
  js("true", {C(28, {N(0)})}, "!0");
  js("false", {C(28, {S("a")})}, "!'a'");
  // An empty array is truthy, so ![] is false; NaN is falsy.
  js("false", {C(28, {Arr({})})}, "![]");
  js("true", {C(28, {NaN()})}, "!NaN");
  only("error 9", {Let("x", N(1)), C(1, {N(1), Set("x", N(2)), N(3)})}, "logicalAnd with three statements");
  only("error 9", {C(28)}, "logicalNot without a statement");
}

// Rows of +. Once an array or map is turned into a primitive, a text on either side makes +
// concatenate. Otherwise both sides become numbers: true as 1, null as 0, undefined as NaN.
void addRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "add");
  js("2", {C(0, {N(1), B(true)})}, "1 + true");
  js("1", {C(0, {N(1), Null()})}, "1 + null");
  js("NaN", {C(0, {N(1), Undefined()})}, "1 + undefined");
  js("\"aundefined\"", {C(0, {S("a"), Undefined()})}, "'a' + undefined");
  // [1, 2] becomes "1,2", so the 1 is appended, giving "1,21".
  js("\"1,21\"", {C(0, {Arr({N(1), N(2)}), N(1)})}, "[1, 2] + 1");
  js("\"[object Object]1\"", {C(0, {Obj({}), N(1)})}, "({}) + 1");
  js("\"12\"", {C(0, {S("1"), N(2)})}, "'1' + 2");
  // The sum is kept as a double, and its text shows the rounding.
  js("0.30000000000000004", {C(0, {N(0.1), N(0.2)})}, "0.1 + 0.2");
  js("2", {C(0, {B(true), B(true)})}, "true + true");
  js("\"1null\"", {C(0, {S("1"), Null()})}, "'1' + null");
  // [] becomes "", so [] + [] is the empty text; [null] also becomes "".
  js("\"\"", {C(0, {Arr({}), Arr({})})}, "[] + []");
  js("\"3\"", {C(0, {Arr({Null()}), S("3")})}, "[null] + '3'");
  // Numbers from 1e21 up are written in exponent form, so the sum shows as 1e+21.
  js("1e+21", {C(0, {N(5e20), N(5e20)})}, "5e20 + 5e20");
  only("error 9", {C(0, {N(1)})}, "add with one value");
}

// Rows of /, %, - and unary minus. Division by zero gives a signed infinity or NaN, and the sign
// of a % result follows the dividend, so -5 % 3 is -2.
void arithmeticRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "arithmetic");
  js("-Infinity", {C(10, {N(1), C(27, {N(0)})})}, "1 / -0");
  js("Infinity", {C(10, {N(1), N(0)})}, "1 / 0");
  js("NaN", {C(10, {N(0), N(0)})}, "0 / 0");
  js("-2", {C(25, {N(-5), N(3)})}, "-5 % 3");
  js("1.5", {C(25, {N(5.5), N(2)})}, "5.5 % 2");
  js("NaN", {C(25, {N(5), N(0)})}, "5 % 0");
  js("5", {C(25, {N(5), Inf()})}, "5 % Infinity");
  js("NaN", {C(25, {Inf(), N(2)})}, "Infinity % 2");
  // -4 % 2 is -0, so 1 divided by it is -Infinity.
  js("-Infinity", {C(10, {N(1), C(25, {N(-4), N(2)})})}, "1 / (-4 % 2)");
  // - and * convert texts to numbers: '5' - 2 is 3, and 'a' * 2 is NaN.
  js("3", {C(37, {S("5"), N(2)})}, "'5' - 2");
  js("NaN", {C(26, {S("a"), N(2)})}, "'a' * 2");
  js("-3", {C(27, {S("3")})}, "-'3'");
  // firstOfTwo and identity each answer to two command numbers, and identity does no conversion.
  only("1", {C(32, {N(1), N(2)})}, "firstOfTwo answers the first value");
  only("1", {C(33, {N(1), N(2)})}, "33 is firstOfTwo too");
  only("\"5\"", {C(34, {S("5")})}, "identity keeps the value unconverted");
  only("\"5\"", {C(35, {S("5")})}, "35 is identity too");
  only("error 9", {C(27, {N(1), N(2)})}, "negate with two values");
}

// Rows of declaring, assigning and reading names. Assigning to an undeclared name gives error 2,
// while reading one answers undefined instead of failing.
void variablesRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "variables");
  only("error 2", {Set("nope", N(1))}, "assign to an undeclared name");
  only("undefined", {Var("nope")}, "getVariable of an undeclared name");
  js("\"undefined\"", {C(40, {Var("nope")})}, "typeof nope");
  // An assignment answers the assigned value, 5.
  js("[5, 5]", {Let("x", Undefined()), Arr({Set("x", N(5)), Var("x")})},
     "(() => { let x; return [x = 5, x]; })()");
  // A block is a child scope. An assignment inside it reaches the outer x, while a let inside it
  // makes a new x that ends with the block.
  js("2", {Let("x", N(1)), C(53, {Set("x", N(2))}), Var("x")}, "(() => { let x = 1; { x = 2; } return x; })()");
  js("1", {Let("x", N(1)), C(53, {Let("x", N(2))}), Var("x")},
     "(() => { let x = 1; { let x = 2; } return x; })()");
  // Declaring again resets to undefined; a constant keeps its first value
  // and the assignment still answers the assigned value.
  differs("undefined", {C(41, {S("x")}), Set("x", N(1)), C(41, {S("x")}), Var("x")},
          "(() => { var x = 1; var x; return x; })()");
  // The assignment to the constant c answers 2, but c keeps 1.
  differs("[2, 1]", {C(52, {S("c"), N(1)}), Arr({Set("c", N(2)), Var("c")})},
          "(() => { const c = 1; return [c = 2, c]; })()");
  // declareConstants takes name and value pairs. The second c in the same call and the later
  // declaration are both ignored, so c stays 1.
  only("[1, 1]", {C(52, {S("c"), N(1), S("c"), N(2)}), C(52, {S("c"), N(3)}), Arr({Var("c"), Var("c")})},
       "a constant declared again keeps its first value");
  // An odd count leaves a name without a value and is rejected. In these commands every name must
  // be a text.
  only("error 9", {C(52, {S("c")})}, "declareConstants with an odd count");
  only("error 10", {C(52, {N(1), N(2)})}, "declareConstants with a name that is no text");
  only("error 10", {C(41, {N(1)})}, "declareVariables with a name that is no text");
  only("error 10", {C(3, {N(1), N(2)})}, "assign with a name that is no text");
  only("error 10", {C(15, {N(1)})}, "getVariable with a name that is no text");
}

// Rows of reading and writing properties. A text answers the unit at an index, undefined past its
// end, and its length in UTF-16 units, so the emoji has length 2.
void propertyRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "property");
  js("\"b\"", {Get(S("abc"), N(1))}, "'abc'[1]");
  js("undefined", {Get(S("abc"), N(3))}, "'abc'[3]");
  js("3", {Get(S("abc"), S("length"))}, "'abc'.length");
  js("2", {Get(Emoji(), S("length"))}, "'\\u{1F600}'.length");
  js("undefined", {Get(N(5), S("x"))}, "(5).x");
  // Setting a property on a text or a number answers the value but keeps nothing, so s.x reads
  // undefined afterwards.
  js("[1, undefined]", {Let("s", S("abc")), Arr({Put(Var("s"), S("x"), N(1)), Get(Var("s"), S("x"))})},
     "(() => { let s = 'abc'; return [s.x = 1, s.x]; })()");
  js("7", {Put(N(5), S("x"), N(7))}, "(5).x = 7");
  // The number key 1 and the text key '1' are the same key, so the later 'b' wins.
  js("\"b\"", {Get(Obj({N(1), S("a"), S("1"), S("b")}), N(1))}, "({1: 'a', '1': 'b'})[1]");
  js("undefined", {Get(Obj({}), S("missing"))}, "({}).missing");
  js("3", {Let("o", Obj({})), Put(Var("o"), S("k"), N(3)), Get(Var("o"), S("k"))},
     "(() => { let o = {}; o.k = 3; return o.k; })()");
  // A function value can hold properties the way a map does.
  js("4", {Let("f", Fn("", {}, {})), Put(Var("f"), S("p"), N(4)), Get(Var("f"), S("p"))},
     "(() => { let f = function () {}; f.p = 4; return f.p; })()");
  // Any key whose number value is a whole index addresses a unit; reading
  // from null answers undefined.
  differs("\"b\"", {Get(S("abc"), S("1.0"))}, "'abc'['1.0']");
  differs("undefined", {Get(Null(), S("x"))}, "null.x");
  // Writing to null or undefined gives error 6, though reading from null answers undefined.
  only("error 6", {Put(Null(), S("x"), N(1))}, "setProperty on null");
  only("error 6", {Put(Undefined(), S("x"), N(1))}, "setProperty on undefined");
  // createObject takes key and value pairs, so an odd count is rejected.
  only("error 9", {Obj({S("a"), N(1), S("b")})}, "createObject with three values");
  only("error 9", {C(16, {S("a")})}, "getProperty with one value");
}

// Rows of typeof: null, arrays and maps all give "object", and a function gives "function".
void typeofRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "typeof");
  js("\"object\"", {C(40, {Null()})}, "typeof null");
  js("\"object\"", {C(40, {Arr({})})}, "typeof []");
  js("\"object\"", {C(40, {Obj({})})}, "typeof {}");
  js("\"function\"", {C(40, {Fn("", {}, {})})}, "typeof function () {}");
  js("\"number\"", {C(40, {N(1)})}, "typeof 1");
  js("\"string\"", {C(40, {S("")})}, "typeof ''");
  js("\"boolean\"", {C(40, {B(false)})}, "typeof false");
  js("\"undefined\"", {C(40, {Undefined()})}, "typeof undefined");
  only("error 9", {C(40)}, "typeof without a value");
}

}  // namespace

// Appends the operator groups in this order, which sets their order in the table.
void AddOperatorRows(std::vector<ScriptVector>& rows) {
  bitwiseRows(rows);
  equalityRows(rows);
  orderingRows(rows);
  shortCircuitRows(rows);
  addRows(rows);
  arithmeticRows(rows);
  variablesRows(rows);
  propertyRows(rows);
  typeofRows(rows);
}

}  // namespace script_vectors
