/*
 * Builds the table of script vectors once and supplies the row-writing helpers that the operator,
 * control flow and string files share. RowsOf hands out three RowAdders for one group, all
 * pointing at the same vector, so rows land in the order they are added, whichever adder adds
 * them. ScriptVectors fills the table on its first call and answers that same table on every later
 * call.
 */
#include "ScriptVectors.h"

#include "ScriptVectorRows.h"

using namespace script;

namespace script_vectors {

// Holds the vector by pointer, so the vector passed in must outlive the adder.
RowAdder::RowAdder(std::vector<ScriptVector>& rows, std::string group, Kind kind)
    : rows_(&rows), group_(std::move(group)), kind_(kind) {}

void RowAdder::operator()(std::string expected, GWLPValueList program, std::string source) const {
  switch (kind_) {
    case Kind::kSameAsJavaScript:
      // Here source is the row's name and also its JavaScript, so it is copied, not moved; the
      // last field is false for a matching row.
      rows_->push_back({group_, source, std::move(program), std::move(expected), source, false});
      break;
    case Kind::kDiffersFromJavaScript:
      // Same layout as a matching row, with the last field true to mark that the interpreter's
      // answer differs from JavaScript's.
      rows_->push_back({group_, source, std::move(program), std::move(expected), source, true});
      break;
    case Kind::kWithoutJavaScript:
      // Here source is only the name, so it can be moved, and the JavaScript field stays empty.
      rows_->push_back({group_, std::move(source), std::move(program), std::move(expected), "", false});
      break;
  }
}

GroupRows RowsOf(std::vector<ScriptVector>& rows, const std::string& group) {
  return {RowAdder(rows, group, RowAdder::Kind::kSameAsJavaScript),
          RowAdder(rows, group, RowAdder::Kind::kDiffersFromJavaScript),
          RowAdder(rows, group, RowAdder::Kind::kWithoutJavaScript)};
}

// Built from C(0), the command the add rows test, so on a text variable it appends "1" instead of
// counting.
GWLPValueRef Inc(const std::string& name) { return Set(name, C(0, {Var(name), N(1)})); }
GWLPValueRef Append(const std::string& name, GWLPValueRef value) { return Set(name, C(0, {Var(name), value})); }
GWLPValueRef Body(Values statements) { return C(5, {List(statements)}); }
GWLPValueRef CallEach(const std::string& fs) { return Call(Var(fs), "map", {Fn("", {"f"}, {Ret(Invoke("f"))})}); }
GWLPValueRef Emoji() { return S("\U0001F600"); }

}  // namespace script_vectors

// The lambda runs only on the first call. The vector it allocates is never deleted, and it
// receives the groups in the order operators, control flow, strings.
const std::vector<ScriptVector>& ScriptVectors() {
  // Kept for the whole process: values must not be freed after the
  // interpreter's per-thread release list is gone.
  static const auto* rows = [] {
    auto* table = new std::vector<ScriptVector>();
    script_vectors::AddOperatorRows(*table);
    script_vectors::AddControlFlowRows(*table);
    script_vectors::AddStringRows(*table);
    return table;
  }();
  return *rows;
}
