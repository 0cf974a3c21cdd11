// Writing the table of script vectors (ScriptVectors.h) one group of rows at a
// time. The rows live in three files by subject (operators, control flow and
// loops, string methods), each group in a function of its own: one function
// holding every row grew past what the compiler tracks for debug information.
#pragma once

#include <string>
#include <vector>

#include "ScriptBuilders.h"
#include "ScriptVectors.h"

namespace script_vectors {

// Adds rows of one kind to one group: a row whose JavaScript gives the same
// answer, a row that differs from JavaScript on purpose, or a row without a
// JavaScript counterpart (errors, commands of our own), named instead.
class RowAdder {
 public:
  enum class Kind { kSameAsJavaScript, kDiffersFromJavaScript, kWithoutJavaScript };
  RowAdder(std::vector<ScriptVector>& rows, std::string group, Kind kind);
  // `source` is the row's JavaScript, or its name for a row without one.
  void operator()(std::string expected, GWLPValueList program, std::string source) const;

 private:
  std::vector<ScriptVector>* rows_;
  std::string group_;
  Kind kind_;
};

struct GroupRows {
  RowAdder js;
  RowAdder differs;
  RowAdder only;
};
// The adders of group `group`'s rows, appended to `rows`.
GroupRows RowsOf(std::vector<ScriptVector>& rows, const std::string& group);

// Plus-one of a variable: name = name + 1.
GWLPValueRef Inc(const std::string& name);
// name = name + value.
GWLPValueRef Append(const std::string& name, GWLPValueRef value);
// A case body that runs its statements in the switch's scope.
GWLPValueRef Body(script::Values statements);
// [f() for f of fs]: calls each function of the array `fs`.
GWLPValueRef CallEach(const std::string& fs);
GWLPValueRef Emoji();

void AddOperatorRows(std::vector<ScriptVector>& rows);
void AddControlFlowRows(std::vector<ScriptVector>& rows);
void AddStringRows(std::vector<ScriptVector>& rows);

}  // namespace script_vectors
