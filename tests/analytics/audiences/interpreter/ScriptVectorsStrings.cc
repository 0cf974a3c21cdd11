// The script vectors of the string methods.
#include "ScriptVectorRows.h"

using namespace script;

namespace script_vectors {
namespace {

// Each row gives the expected answer as text, then the value list to run, then either the
// JavaScript expression it mirrors or, for `only` rows, a description.
void stringRows(std::vector<ScriptVector>& rows) {
  auto [js, differs, only] = RowsOf(rows, "string");
  // Wraps one method call on a text receiver in a single-item value list. Arguments default to
  // none, which rows use to test a missing argument: 'abc'.charAt() answers "a".
  auto on = [](const std::string& text, const std::string& method, Values arguments = {}) {
    return GWLPValueList{Call(S(text), method, arguments)};
  };
  js("\"b\"", on("abc", "charAt", {N(1)}), "'abc'.charAt(1)");
  js("\"a\"", on("abc", "charAt"), "'abc'.charAt()");
  // An index outside 0 to length minus one gives the empty text; both -1 and 3 fall outside "abc".
  js("\"\"", on("abc", "charAt", {N(-1)}), "'abc'.charAt(-1)");
  js("\"\"", on("abc", "charAt", {N(3)}), "'abc'.charAt(3)");
  // NaN counts as position 0, so the first character comes back.
  js("\"a\"", on("abc", "charAt", {NaN()}), "'abc'.charAt(NaN)");
  js("\"a1null\"", on("a", "concat", {N(1), Null()}), "'a'.concat(1, null)");
  js("\"a\"", on("a", "concat"), "'a'.concat()");
  js("true", on("", "hasOwnProperty", {S("length")}), "''.hasOwnProperty('length')");
  js("true", on("ab", "hasOwnProperty", {N(1)}), "'ab'.hasOwnProperty(1)");
  js("true", on("ab", "hasOwnProperty", {S("1")}), "'ab'.hasOwnProperty('1')");
  // Only whole numbers below the length name a character. 1.5 is not whole, and 2 equals the
  // length of "ab".
  js("false", on("ab", "hasOwnProperty", {N(1.5)}), "'ab'.hasOwnProperty(1.5)");
  js("false", on("ab", "hasOwnProperty", {S("x")}), "'ab'.hasOwnProperty('x')");
  js("false", on("ab", "hasOwnProperty", {NaN()}), "'ab'.hasOwnProperty(NaN)");
  js("false", on("ab", "hasOwnProperty", {N(2)}), "'ab'.hasOwnProperty(2)");
  js("-1", on("abc", "indexOf", {S("b"), N(5)}), "'abc'.indexOf('b', 5)");
  // With no argument the searched text is "undefined", which is found at position 1 of
  // "xundefinedx".
  js("1", on("xundefinedx", "indexOf"), "'xundefinedx'.indexOf()");
  // A negative start counts as 0, so "b" is still found at 1.
  js("1", on("abc", "indexOf", {S("b"), N(-3)}), "'abc'.indexOf('b', -3)");
  js("4", on("abcabc", "indexOf", {S("b"), N(2)}), "'abcabc'.indexOf('b', 2)");
  js("4", on("abcabc", "lastIndexOf", {S("b")}), "'abcabc'.lastIndexOf('b')");
  // The start 3 is the last position where a match may begin, so the "b" at 4 is skipped and the
  // one at 1 answers. At 38 a match beginning exactly at 3 is allowed.
  js("1", on("abcabc", "lastIndexOf", {S("b"), N(3)}), "'abcabc'.lastIndexOf('b', 3)");
  // A NaN start searches the whole text, as if no start were given.
  js("4", on("abcabc", "lastIndexOf", {S("b"), NaN()}), "'abcabc'.lastIndexOf('b', NaN)");
  js("-1", on("abcabc", "lastIndexOf", {S("b"), N(-5)}), "'abcabc'.lastIndexOf('b', -5)");
  js("0", on("abc", "lastIndexOf", {S("a"), N(-1)}), "'abc'.lastIndexOf('a', -1)");
  js("3", on("abcabc", "lastIndexOf", {S("abc"), N(3)}), "'abcabc'.lastIndexOf('abc', 3)");
  // Positions count UTF-16 units. e and U+0301 take 0 and 1, so the precomposed é is at 2, which
  // is also the last start under canonical equivalence.
  js("2", on("e\u0301\u00e9", "lastIndexOf", {S("\u00e9")}), "'e\\u0301\\u00e9'.lastIndexOf('\\u00e9')");
  js("null", on("abc", "match", {S("x")}), "'abc'.match('x')");
  js("[\"b\"]", on("abc", "match", {S("b")}), "'abc'.match('b')");
  js("[\"bc\"]", on("abcd", "match", {S("b.")}), "'abcd'.match('b.')");
  // A missing pattern matches as an empty one, at position 0.
  js("[\"\"]", on("abc", "match"), "'abc'.match()");
  js("[\"\"]", on("abc", "match", {S("")}), "'abc'.match('')");
  js("0", on("abc", "search", {S("")}), "'abc'.search('')");
  js("2", on("abc", "search", {S("c")}), "'abc'.search('c')");
  js("-1", on("abc", "search", {S("x")}), "'abc'.search('x')");
  // The pattern is a regular expression, so the escaped dot matches only the literal "." at 1.
  js("1", on("a.c", "search", {S("\\.")}), "'a.c'.search('\\\\.')");
  js("\"abc\"", on("abc", "replace", {S("x"), S("y")}), "'abc'.replace('x', 'y')");
  js("\"yabc\"", on("abc", "replace", {S(""), S("y")}), "'abc'.replace('', 'y')");
  // A missing replacement inserts the text "undefined".
  js("\"aundefinedc\"", on("abc", "replace", {S("b")}), "'abc'.replace('b')");
  js("\"axbc\"", on("abcbc", "replace", {S("bc"), S("x")}), "'abcbc'.replace('bc', 'x')");
  // Only the first "b" is replaced, by match + position + whole text: "b" + 1 + "abcb" is
  // "b1abcb", and "a" + "b1abcb" + "cb" gives "ab1abcbcb".
  js("\"ab1abcbcb\"",
     on("abcb", "replace", {S("b"), Fn("", {"m", "p", "s"}, {Ret(C(0, {C(0, {Var("m"), Var("p")}), Var("s")}))})}),
     "'abcb'.replace('b', (m, p, s) => m + p + s)");
  // A negative start counts from the end: 3 − 2 is 1, giving "bc". At 59, -10 clamps to 0.
  js("\"bc\"", on("abc", "slice", {N(-2)}), "'abc'.slice(-2)");
  js("\"b\"", on("abc", "slice", {N(1), N(2)}), "'abc'.slice(1, 2)");
  // slice answers empty when start passes end. substring at 61 swaps the two instead, so (2, 0)
  // gives "ab".
  js("\"\"", on("abc", "slice", {N(2), N(1)}), "'abc'.slice(2, 1)");
  js("\"abc\"", on("abc", "slice", {N(-10)}), "'abc'.slice(-10)");
  js("\"ab\"", on("abc", "slice", {N(0), N(-1)}), "'abc'.slice(0, -1)");
  js("\"ab\"", on("abc", "substring", {N(2), N(0)}), "'abc'.substring(2, 0)");
  js("\"abc\"", on("abc", "substring", {N(-1), N(10)}), "'abc'.substring(-1, 10)");
  js("\"bc\"", on("abc", "substring", {N(1)}), "'abc'.substring(1)");
  // Without a separator the whole text is the only piece.
  js("[\"a,b,,c\"]", on("a,b,,c", "split"), "'a,b,,c'.split()");
  js("[\"a\", \"b\", \"\", \"c\"]", on("a,b,,c", "split", {S(",")}), "'a,b,,c'.split(',')");
  js("[\"a\", \"b\"]", on("a,b,,c", "split", {S(","), N(2)}), "'a,b,,c'.split(',', 2)");
  // A limit of 0 answers no pieces, while a limit of -1 at 72 acts as no limit.
  js("[]", on("a,b,,c", "split", {S(","), N(0)}), "'a,b,,c'.split(',', 0)");
  js("[\"a\", \"b\", \"c\"]", on("abc", "split", {S("")}), "'abc'.split('')");
  js("[\"a\", \"b\"]", on("abc", "split", {S(""), N(2)}), "'abc'.split('', 2)");
  // An empty text still yields one empty piece. At 71, separators at both ends leave an empty
  // piece at each end.
  js("[\"\"]", on("", "split", {S(",")}), "''.split(',')");
  js("[\"\", \"a\", \"\"]", on(",a,", "split", {S(",")}), "',a,'.split(',')");
  js("[\"a\", \"b\", \"c\"]", on("a,b,c", "split", {S(","), N(-1)}), "'a,b,c'.split(',', -1)");
  // ß upper-cases to two letters, so the answer has more characters than the receiver.
  js("\"SS\"", on("\u00df", "toUpperCase"), "'\\u00df'.toUpperCase()");
  {
    std::string sharpS;
    // Twenty ß become forty S, checking that the growth holds across a longer text.
    for (int i = 0; i < 20; ++i) sharpS += "\u00df";
    js("\"" + std::string(40, 'S') + "\"", on(sharpS, "toUpperCase"), "'\\u00df'.repeat(20).toUpperCase()");
  }
  js("\"ABC\"", on("abc", "toUpperCase"), "'abc'.toUpperCase()");
  js("\"abc\"", on("ABC", "toLowerCase"), "'ABC'.toLowerCase()");
  // The final capital sigma lowers to the word-final ς, and the others lower to their plain small
  // forms.
  js("\"\u03bf\u03b4\u03bf\u03c2\"", on("\u039f\u0394\u039f\u03a3", "toLowerCase"),
     "'\\u039f\\u0394\\u039f\\u03a3'.toLowerCase()");
  // İ lowers to i followed by the combining dot U+0307.
  js("\"i\u0307\"", on("\u0130", "toLowerCase"), "'\\u0130'.toLowerCase()");
  js("\"abc\"", on("abc", "toString"), "'abc'.toString()");
  js("\"a b\"", on(" \t\na b\r\n ", "trim"), "' \\t\\na b\\r\\n '.trim()");
  js("\"a\"", on("\u00a0\u3000a\u2028", "trim"), "'\\u00a0\\u3000a\\u2028'.trim()");
  // The emoji is a surrogate pair counted as two units, so "a" is at 2. The slices at 88 and 89
  // cut at that boundary.
  js("2", on("\U0001F600a", "indexOf", {S("a")}), "'\\u{1F600}a'.indexOf('a')");
  js("\"a\"", on("\U0001F600a", "slice", {N(2)}), "'\\u{1F600}a'.slice(2)");
  js("\"\U0001F600\"", on("\U0001F600a", "slice", {N(0), N(2)}), "'\\u{1F600}a'.slice(0, 2)");
  js("[\"\U0001F600\", \"\U0001F600\"]", on("\U0001F600,\U0001F600", "split", {S(",")}),
     "'\\u{1F600},\\u{1F600}'.split(',')");
  // Empty search texts never occur; an undefined end reads as 0; "undefined"
  // is the text searched for when no pattern or separator is given; the
  // replacement is literal; "match" answers the whole match only; the
  // searches follow canonical equivalence; trimming keeps U+FEFF; a lone
  // half of a surrogate pair reads as U+FFFD.
  differs("-1", on("abc", "indexOf", {S("")}), "'abc'.indexOf('')");
  differs("-1", on("abc", "lastIndexOf", {S("")}), "'abc'.lastIndexOf('')");
  // The interpreter answers true here, taking '1.0' as index 1 of "ab".
  differs("true", on("ab", "hasOwnProperty", {S("1.0")}), "'ab'.hasOwnProperty('1.0')");
  // The undefined end reads as 0. slice(1, 0) is therefore empty, while substring(1, 0) swaps to
  // (0, 1) and gives "a".
  differs("\"\"", on("abc", "slice", {N(1), Undefined()}), "'abc'.slice(1, undefined)");
  differs("\"a\"", on("abc", "substring", {N(1), Undefined()}), "'abc'.substring(1, undefined)");
  // The undefined limit reads as 0, giving no pieces. An empty text at 103 still gives one empty
  // piece even with limit 0.
  differs("[]", on("a,b,,c", "split", {S(","), Undefined()}), "'a,b,,c'.split(',', undefined)");
  differs("[\"\"]", on("", "split", {S(","), N(0)}), "''.split(',', 0)");
  // The text "undefined" serves as the separator and splits "xundefinedy" in two. search() at 105
  // looks for the same text in "abc" and misses.
  differs("[\"x\", \"y\"]", on("xundefinedy", "split", {Undefined()}), "'xundefinedy'.split(undefined)");
  differs("-1", on("abc", "search"), "'abc'.search()");
  // $& stays as typed rather than standing for the match.
  differs("\"a[$&]c\"", on("abc", "replace", {S("b"), S("[$&]")}), "'abc'.replace('b', '[$&]')");
  // The group (b) adds no item; only the whole match "abc" comes back.
  differs("[\"abc\"]", on("abc", "match", {S("a(b)c")}), "'abc'.match('a(b)c')");
  // The é at 3 matches e followed by U+0301. At 109, a plain "e" does not match the start of e
  // followed by U+0301.
  differs("3", on("caf\u00e9", "indexOf", {S("e\u0301")}), "'caf\\u00e9'.indexOf('e\\u0301')");
  differs("-1", on("e\u0301", "indexOf", {S("e")}), "'e\\u0301'.indexOf('e')");
  // The combined e followed by U+0301 at 0 is found before the precomposed é at 2.
  differs("0", on("e\u0301\u00e9", "indexOf", {S("\u00e9")}), "'e\\u0301\\u00e9'.indexOf('\\u00e9')");
  differs("\"cafe!\"", on("caf\u00e9", "replace", {S("e\u0301"), S("e!")}),
          "'caf\\u00e9'.replace('e\\u0301', 'e!')");
  differs("\"\ufeffa\"", on("\ufeffa", "trim"), "'\\ufeffa'.trim()");
  // Index 0 lands on half the pair, which reads as U+FFFD.
  differs("\"\ufffd\"", on("\U0001F600", "charAt", {N(0)}), "'\\u{1F600}'.charAt(0)");
  // Both unbalanced-parenthesis rows expect the same code in the regular expression error domain.
  only("error 66310 GWLPRegularExpressionErrorDomain", on("abc", "match", {S("(")}),
       "match with an unbalanced parenthesis");
  only("error 66310 GWLPRegularExpressionErrorDomain", on("abc", "search", {S("a)")}),
       "search with an unbalanced parenthesis");
  only("error 19", on("abc", "search", {S(std::string(1001, 'a'))}), "search with a pattern beyond the length cap");
  only("error 17", on("abc", "nope"), "an unknown string method");
  // Too many or too few values give the same code, whether the method takes none (toUpperCase),
  // exactly one (hasOwnProperty), up to one (charAt) or up to two (replace).
  only("error 9", on("abc", "charAt", {N(1), N(2)}), "charAt with two values");
  only("error 9", on("abc", "hasOwnProperty"), "hasOwnProperty without a value");
  only("error 9", on("abc", "toUpperCase", {N(1)}), "toUpperCase with a value");
  only("error 9", on("abc", "replace", {S("a"), S("b"), S("c")}), "replace with three values");
  // Both calls in this one value list are expected to fail with the same code.
  only("error 5", {Call(S("abc"), "indexOf", {C(46, {})}), Call(S("abc"), "concat", {C(4)})},
       "a control value as an argument has no text");
}

}  // namespace

// Public entry that appends every string row to the caller's list; the rows themselves are built
// in the file-local stringRows.
void AddStringRows(std::vector<ScriptVector>& rows) {
  stringRows(rows);
}

}  // namespace script_vectors
